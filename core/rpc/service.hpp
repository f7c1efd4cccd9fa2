#pragma once
// The service contract of quillfern.v1.ClipboardMesh shared by the server
// dispatch and the client calls: the method paths, what a handler receives
// and what it answers.

#include <asio.hpp>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "core/rpc/grpc_status.hpp"
#include "core/rpc/messages.hpp"

namespace qf::rpc {

inline constexpr std::string_view kServiceName = "quillfern.v1.ClipboardMesh";
inline constexpr std::string_view kAnnounceClipPath = "/quillfern.v1.ClipboardMesh/AnnounceClip";
inline constexpr std::string_view kPullPayloadPath = "/quillfern.v1.ClipboardMesh/PullPayload";
inline constexpr std::string_view kRevokeClipPath = "/quillfern.v1.ClipboardMesh/RevokeClip";
inline constexpr std::string_view kInitiatePairingPath =
    "/quillfern.v1.ClipboardMesh/InitiatePairing";
inline constexpr std::string_view kConfirmPairingPath =
    "/quillfern.v1.ClipboardMesh/ConfirmPairing";
inline constexpr std::string_view kSyncClipsPath = "/quillfern.v1.ClipboardMesh/SyncClips";

// The two ends of the TCP connection a request came on.
struct ConnectionInfo {
  std::optional<asio::ip::tcp::endpoint> local_address;
  std::optional<asio::ip::tcp::endpoint> remote_address;
};

template <class M>
struct RpcRequest {
  M message;
  // Every request header (pseudo-headers aside) and any request trailers.
  Metadata metadata;
  ConnectionInfo connection;
};

// One item of a PullPayload answer: a chunk, or a status that ends it.
using PayloadStreamItem = std::variant<PayloadChunk, RpcStatus>;

// The answer stream of PullPayload. The server calls `next` for one item at
// a time, only when the client has room for it; nothing means the stream
// ended well. When the client goes away the stream is dropped unread.
struct PayloadStream {
  std::function<asio::awaitable<std::optional<PayloadStreamItem>>()> next;
};

template <class Req, class Resp>
using UnaryHandler = std::function<asio::awaitable<CallResult<Resp>>(RpcRequest<Req>)>;

// The six handlers. They capture the daemon's shared service record
// themselves; a handler left empty answers Unimplemented.
struct ClipboardMeshHandlers {
  UnaryHandler<ClipAnnouncement, ClipAck> announce_clip;
  UnaryHandler<PayloadRequest, PayloadStream> pull_payload;
  UnaryHandler<ClipRevocation, RevocationAck> revoke_clip;
  UnaryHandler<PairingRequest, PairingResponse> initiate_pairing;
  UnaryHandler<PairingConfirmation, PairingAck> confirm_pairing;
  UnaryHandler<SyncRequest, SyncResponse> sync_clips;
};

}  // namespace qf::rpc
