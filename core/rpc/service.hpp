#pragma once
// The service contract of quillfern.v1.ClipboardMesh shared by the server
// dispatch and the client calls: the method paths, what a handler receives
// and what it answers.

#include <asio.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/peer_tls/caller.hpp"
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

// The connection a request came on: its two ends, and over TLS the
// certificate the peer proved it holds.
struct ConnectionInfo {
  std::optional<asio::ip::tcp::endpoint> local_address;
  std::optional<asio::ip::tcp::endpoint> remote_address;
  // The fingerprint of the peer's certificate; empty on plain HTTP/2.
  std::string peer_certificate;
};

template <class M>
struct RpcRequest {
  M message;
  // Every request header (pseudo-headers aside) and any request trailers.
  Metadata metadata;
  ConnectionInfo connection;
  // Who the call is from, as the admission resolved it (unset when the
  // service admits without resolving, or for pairing).
  std::optional<tls::VerifiedCaller> caller;
};

// One item of a PullPayload answer: a chunk, or a status that ends it.
using PayloadStreamItem = std::variant<PayloadChunk, RpcStatus>;

// Consecutive chunks of a PullPayload answer held in one buffer that `keep`
// owns: `framed` is their gRPC messages back to back (length prefix and
// PayloadChunk encoding, as encode_to writes them), `data` the
// chunk_ciphertext of each, inside `framed`. A producer asked with `room`
// makes a piece of at most that many framed bytes, but never less than one
// chunk.
struct PayloadPiece {
  std::shared_ptr<const void> keep;
  std::string_view framed;
  std::vector<std::string_view> data;
};
using PayloadPieceItem = std::variant<PayloadPiece, RpcStatus>;

// The answer stream of PullPayload. The server calls `next` for one item at
// a time, only when the client has room for it; nothing means the stream
// ended well. When the client goes away the stream is dropped unread.
struct PayloadStream {
  std::function<asio::awaitable<std::optional<PayloadStreamItem>>()> next;
  // Optional, preferred by the server when set: several chunks at once,
  // already framed, handed over without a copy (see PayloadPiece).
  std::function<asio::awaitable<std::optional<PayloadPieceItem>>(size_t room)> next_piece;
  // The chunks' bytes (chunk_ciphertext) in all, when known before the first.
  std::optional<uint64_t> length;
};

template <class Req, class Resp>
using UnaryHandler = std::function<asio::awaitable<CallResult<Resp>>(RpcRequest<Req>)>;

// What the server knows of a call before any of its body: the method's
// path (without its query), the request headers and the connection.
struct CallHead {
  std::string path;
  Metadata metadata;
  ConnectionInfo connection;
};

// The answer to a call head: a refusal, answered at once with the body left
// unread, or the largest request message the call may bring (a larger one
// is answered 11 before its body is read).
struct CallAdmission {
  std::optional<RpcStatus> refusal;
  std::optional<size_t> max_message_size;
  // The caller the admission resolved, handed to the handler with the request.
  std::optional<tls::VerifiedCaller> caller;
};

using AdmitHandler = std::function<asio::awaitable<CallAdmission>(CallHead)>;

// The six handlers. They capture the daemon's shared service record
// themselves; a handler left empty answers Unimplemented.
struct ClipboardMeshHandlers {
  UnaryHandler<ClipAnnouncement, ClipAck> announce_clip;
  UnaryHandler<PayloadRequest, PayloadStream> pull_payload;
  UnaryHandler<ClipRevocation, RevocationAck> revoke_clip;
  UnaryHandler<PairingRequest, PairingResponse> initiate_pairing;
  UnaryHandler<PairingConfirmation, PairingAck> confirm_pairing;
  UnaryHandler<SyncRequest, SyncResponse> sync_clips;
  // Sees every routed call's head before its body; unset, every call goes
  // on with the server's message limit.
  AdmitHandler admit;
};

}  // namespace qf::rpc
