#pragma once
// How a sync round reaches its peer: the ClipboardMesh calls over one gRPC
// channel and the requests of the peer's HTTP interface. A round holds one
// link for its whole run; tests hand it an in-memory peer instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/peer_http/peer_http.hpp"
#include "core/rpc/client.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::sync {

// The answer stream of a pull: the next chunk, a status (which ends it) or
// nothing at its end. A chunk's bytes go to `take` as they are received (a
// view into the message, which then holds the next one), and the chunk comes
// back without them.
using PullTake = rpc::PayloadChunkStream::ChunkBytes;
using PullNext = std::function<rt::Task<std::optional<rpc::PayloadStreamItem>>(PullTake take)>;

// A pull as it starts: a status before any chunk, or the stream.
struct PullStart {
  std::optional<rpc::RpcStatus> status;
  PullNext next;
};

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Opens the gRPC channel; false when it cannot be opened in time.
  virtual rt::Task<bool> open() = 0;
  // Why the last open() failed, as a line for a person; empty when it did
  // not fail or the link cannot tell.
  virtual std::string open_failure() const { return {}; }
  virtual rt::Task<rpc::CallResult<rpc::SyncResponse>> sync_clips(rpc::SyncRequest request, rpc::Metadata md) = 0;
  // `md` names this node (x-quillfern-node-id): a daemon serves no call that names none.
  virtual rt::Task<PullStart> pull_payload(rpc::PayloadRequest request, rpc::Metadata md) = 0;
  // True when the peer answered with a ClipAck, whatever it says.
  virtual rt::Task<bool> announce_clip(rpc::ClipAnnouncement announcement, rpc::Metadata md) = 0;
  virtual rt::Task<void> revoke_clip(rpc::ClipRevocation revocation) = 0;
  // The HTTP interface: the body of a 200 answer, or nothing. `answer_cap`
  // bounds the body (kAnswerCapByPath: the path's own cap).
  virtual rt::Task<std::optional<std::string>> http_get(std::string path, uint64_t timeout_ms,
                                                        size_t answer_cap = kAnswerCapByPath) = 0;
  virtual rt::Task<std::optional<std::string>> http_post_json(std::string path, std::string body) = 0;
  virtual rt::Task<bool> http_delete(std::string path) = 0;
};

// Whether an open_failure() line says the peer's address answered with
// another key than the pinned one (core/rpc hands on the TLS layer's line,
// not its error code).
bool names_another_key(std::string_view failure);

// The real link: gRPC through core/rpc with `settings`, HTTP through the
// peer HTTP client, both to host and port over TLS that accepts only the
// certificate `pin` names (the gRPC connection is the one kept for that
// peer, when there is one).
std::unique_ptr<PeerLink> make_peer_link(std::string host, uint16_t port, tls::PeerPin pin,
                                         rpc::ChannelSettings settings);

}  // namespace qf::sync
