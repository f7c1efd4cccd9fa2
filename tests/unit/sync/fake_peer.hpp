#pragma once
// A peer as the push and the fan-out meet it: one port that serves gRPC
// (AnnounceClip, RevokeClip with scripted answers) and the HTTP/1.1
// interface (one scripted answer for every request) side by side over TLS
// as a test node, split by the HTTP/2 preface inside TLS. Everything it
// receives is recorded. Runs on a thread of its own.

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/peer_registry.hpp"
#include "core/rpc/grpc_status.hpp"
#include "core/rpc/server.hpp"
#include "tests/common/tls_peer.hpp"

namespace qf::sync::testing {

struct HttpSeen {
  std::string request_line;
  std::string head;
  std::string body;
};

// The node the fake peers of a test present and whose certificate `peer`
// pins; a fixture makes it in its own directory (make_peer_node).
inline testing_support::TestNode& peer_node() {
  static testing_support::TestNode node;
  return node;
}
inline void make_peer_node(const std::filesystem::path& dir) {
  peer_node() = testing_support::make_test_node(dir / "peer-node", "fake-peer");
}

class FakePeer {
 public:
  struct Script {
    bool accept_announce = true;
    bool purge = true;
    // The whole answer to any HTTP/1.1 request; empty: close without one.
    std::string http_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  };

  // Presents `node`'s certificate (by default the one `peer` pins).
  FakePeer(const std::string& address, uint16_t port, Script script,
           const testing_support::TestNode& node = peer_node())
      : script_(std::move(script)) {
    server_.handlers = std::make_shared<rpc::ClipboardMeshHandlers>(handlers());
    listener_ = std::make_unique<testing_support::TestListener>(
        &node, [this](tls::PeerStream s) -> asio::awaitable<void> { co_await serve(std::move(s)); }, address, port);
  }
  ~FakePeer() { listener_->stop(); }

  // TCP connections taken (reachability probes too), and TLS handshakes.
  int accepted() const { return listener_->accepted(); }
  int handshakes() const { return listener_->handshakes(); }

  std::vector<rpc::RpcRequest<rpc::ClipAnnouncement>> announces() {
    std::lock_guard lock(mu_);
    return announces_;
  }
  std::vector<std::string> revocations() {
    std::lock_guard lock(mu_);
    return revocations_;
  }
  // The id each RevokeClip named in x-quillfern-node-id ("" for none): a
  // daemon serves such a call only to the id its certificate is pinned for.
  std::vector<std::string> revocation_callers() {
    std::lock_guard lock(mu_);
    return revocation_callers_;
  }
  std::vector<HttpSeen> http() {
    std::lock_guard lock(mu_);
    return http_;
  }

 private:
  rpc::ClipboardMeshHandlers handlers() {
    rpc::ClipboardMeshHandlers h;
    h.announce_clip = [this](rpc::RpcRequest<rpc::ClipAnnouncement> r) -> asio::awaitable<rpc::CallResult<rpc::ClipAck>> {
      rpc::ClipAck ack;
      ack.clip_id = r.message.metadata ? r.message.metadata->clip_id : "";
      ack.accepted = script_.accept_announce;
      {
        std::lock_guard lock(mu_);
        announces_.push_back(std::move(r));
      }
      co_return rpc::RpcResponse<rpc::ClipAck>{ack, {}};
    };
    h.revoke_clip = [this](rpc::RpcRequest<rpc::ClipRevocation> r)
        -> asio::awaitable<rpc::CallResult<rpc::RevocationAck>> {
      {
        std::lock_guard lock(mu_);
        revocations_.push_back(r.message.clip_id);
        const std::string* named = rpc::find_metadata(r.metadata, "x-quillfern-node-id");
        revocation_callers_.push_back(named ? *named : "");
      }
      co_return rpc::RpcResponse<rpc::RevocationAck>{rpc::RevocationAck{r.message.clip_id, script_.purge}, {}};
    };
    return h;
  }

  asio::awaitable<void> serve(tls::PeerStream stream) {
    std::string head;
    char buf[4096];
    auto [ec, n] = co_await stream.read_some(asio::buffer(buf));
    if (ec || n == 0) co_return;
    head.append(buf, n);
    if (head.starts_with("PRI ") || std::string("PRI ").starts_with(head)) {
      co_await rpc::serve_http2_connection(std::move(stream), server_, head);
      co_return;
    }
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::tie(ec, n) = co_await stream.read_some(asio::buffer(buf));
      if (ec) co_return;
      head.append(buf, n);
    }
    size_t end = head.find("\r\n\r\n") + 4;
    std::string body = head.substr(end);
    head.resize(end);
    size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "})
      if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (body.size() < length) {
      std::tie(ec, n) = co_await stream.read_some(asio::buffer(buf));
      body.append(buf, n);
      if (ec) break;
    }
    {
      std::lock_guard lock(mu_);
      http_.push_back({head.substr(0, head.find("\r\n")), head, body});
    }
    if (!script_.http_answer.empty()) (void)co_await stream.write_all(asio::buffer(script_.http_answer));
    co_await stream.shutdown_send(std::chrono::seconds(1));
    stream.close();
  }

  Script script_;
  rpc::ClipboardMeshServer server_;
  std::mutex mu_;
  std::vector<rpc::RpcRequest<rpc::ClipAnnouncement>> announces_;
  std::vector<std::string> revocations_;
  std::vector<std::string> revocation_callers_;
  std::vector<HttpSeen> http_;
  // Last: its connections go first.
  std::unique_ptr<testing_support::TestListener> listener_;
};

// A peers-file entry as pairing writes it: `verified_host` is where it was
// reached, the fake peers' certificate pinned.
inline PeerEntry peer(const std::string& id, const std::string& host, uint16_t port, bool trusted = true,
                      const std::string& platform = "") {
  PeerEntry e;
  e.peer_id = id;
  e.host = host;
  e.port = port;
  e.cert_fingerprint = peer_node().fingerprint();
  e.is_trusted = trusted;
  e.platform = platform;
  e.verified_host = host;
  return e;
}

}  // namespace qf::sync::testing
