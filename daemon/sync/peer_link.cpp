/*
 * Implements the link to one host and port over two transports that use the same pin. The gRPC
 * calls go through the client that open() stores, so open() must have returned true before any of
 * them: they dereference client_, which is empty until then. The HTTP requests use only the host,
 * port and pin and do not depend on open().
 */
#include "daemon/sync/peer_link.hpp"

#include <asio/this_coro.hpp>

#include "core/peer_http/peer_http.hpp"
#include "core/peer_tls/context.hpp"

namespace qf::sync {

namespace {

class GrpcHttpLink final : public PeerLink {
 public:
  GrpcHttpLink(std::string host, uint16_t port, tls::PeerPin pin, rpc::ChannelSettings settings)
      : host_(std::move(host)), port_(port), pin_(std::move(pin)), settings_(settings) {}

  rt::Task<bool> open() override {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await rpc::connect_clipboard_mesh(ex, host_, port_, pin_, settings_);
    if (!client) {
      failure_ = client.error().message;
      co_return false;
    }
    client_ = std::move(client).value();
    // Calls without metadata of their caller's (PullPayload, RevokeClip)
    // still name this node: the peer serves a call only for the id it
    // names, whose pin must be this connection's certificate.
    own_id_ = co_await rt::run_blocking([] { return tls::local_node_id(); });
    co_return true;
  }

  std::string open_failure() const override { return failure_; }

  rt::Task<rpc::CallResult<rpc::SyncResponse>> sync_clips(rpc::SyncRequest request, rpc::Metadata md) override {
    co_return co_await rpc::call_sync_clips(*client_, std::move(request), std::move(md));
  }

  rt::Task<PullStart> pull_payload(rpc::PayloadRequest request) override {
    auto call = co_await rpc::call_pull_payload(*client_, std::move(request), named());
    PullStart start;
    if (!call.ok()) {
      start.status = call.status();
      co_return start;
    }
    // The shared pointer keeps the callable copyable, as std::function demands, and keeps the
    // stream alive for as long as the caller holds start.next, past the end of this coroutine.
    auto stream = std::make_shared<rpc::PayloadChunkStream>(std::move(call.response().message));
    start.next = [stream](PullTake take) { return stream->next(std::move(take)); };
    co_return start;
  }

  rt::Task<bool> announce_clip(rpc::ClipAnnouncement announcement, rpc::Metadata md) override {
    auto r = co_await rpc::call_announce_clip(*client_, std::move(announcement), std::move(md));
    co_return r.ok();
  }

  rt::Task<void> revoke_clip(rpc::ClipRevocation revocation) override {
    (void)co_await rpc::call_revoke_clip(*client_, std::move(revocation), named());
  }

  rt::Task<std::optional<std::string>> http_get(std::string path, uint64_t timeout_ms, size_t answer_cap) override {
    co_return co_await peer_http_request(host_, port_, pin_, std::move(path), timeout_ms, answer_cap);
  }

  rt::Task<std::optional<std::string>> http_post_json(std::string path, std::string body) override {
    co_return co_await peer_http_post_json(host_, port_, pin_, std::move(path), std::move(body));
  }

  rt::Task<bool> http_delete(std::string path) override {
    co_return co_await peer_http_delete(host_, port_, pin_, std::move(path));
  }

 private:
  rpc::Metadata named() const {
    rpc::Metadata md;
    // An empty id adds no entry at all rather than one with an empty value; own_id_ is empty until
    // open() has succeeded.
    if (!own_id_.empty()) md.emplace_back("x-quillfern-node-id", own_id_);
    return md;
  }

  std::string own_id_;
  std::string host_;
  uint16_t port_;
  // Filled by the constructor and not changed afterwards in this class, so each connection and
  // request is given a pin.
  std::optional<tls::PeerPin> pin_;
  rpc::ChannelSettings settings_;
  std::optional<rpc::ClipboardMeshClient> client_;
  std::string failure_;
};

}  // namespace

// Compares only the end of the line, so whatever precedes it, such as an address, does not matter.
// The match includes the leading space and depends on the exact wording: if the line's text
// changes, this must change with it.
bool names_another_key(std::string_view failure) { return failure.ends_with(" presented another key"); }

std::unique_ptr<PeerLink> make_peer_link(std::string host, uint16_t port, tls::PeerPin pin,
                                         rpc::ChannelSettings settings) {
  return std::make_unique<GrpcHttpLink>(std::move(host), port, std::move(pin), settings);
}

}  // namespace qf::sync
