#pragma once
// A peer as the push and the fan-out meet it: one port that serves gRPC
// (AnnounceClip, RevokeClip with scripted answers) and the HTTP/1.1
// interface (one scripted answer for every request) side by side, split by
// the HTTP/2 preface like the daemon's own port. Everything it receives is
// recorded. Runs on an io_context thread of its own.

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/peer_registry.hpp"
#include "core/rpc/server.hpp"

namespace qf::sync::testing {

struct HttpSeen {
  std::string request_line;
  std::string head;
  std::string body;
};

class FakePeer {
 public:
  struct Script {
    bool accept_announce = true;
    bool purge = true;
    // The whole answer to any HTTP/1.1 request; empty: close without one.
    std::string http_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  };

  FakePeer(const std::string& address, uint16_t port, Script script) : script_(std::move(script)) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    server_.handlers = std::make_shared<rpc::ClipboardMeshHandlers>(handlers());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakePeer() {
    io_.stop();
    thread_.join();
  }

  std::vector<rpc::RpcRequest<rpc::ClipAnnouncement>> announces() {
    std::lock_guard lock(mu_);
    return announces_;
  }
  std::vector<std::string> revocations() {
    std::lock_guard lock(mu_);
    return revocations_;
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
      }
      co_return rpc::RpcResponse<rpc::RevocationAck>{rpc::RevocationAck{r.message.clip_id, script_.purge}, {}};
    };
    return h;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::string head;
    char buf[4096];
    std::error_code ec;
    // The reachability probe closes without a byte.
    size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    head.append(buf, n);
    if (head.starts_with("PRI ") || std::string("PRI ").starts_with(head)) {
      co_await rpc::serve_http2_connection(std::move(socket), server_, head);
      co_return;
    }
    while (head.find("\r\n\r\n") == std::string::npos) {
      n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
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
      n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      body.append(buf, n);
    }
    {
      std::lock_guard lock(mu_);
      http_.push_back({head.substr(0, head.find("\r\n")), head, body});
    }
    if (!script_.http_answer.empty())
      co_await asio::async_write(socket, asio::buffer(script_.http_answer), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  Script script_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  rpc::ClipboardMeshServer server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<rpc::RpcRequest<rpc::ClipAnnouncement>> announces_;
  std::vector<std::string> revocations_;
  std::vector<HttpSeen> http_;
};

// A peers-file entry as pairing writes it: `verified_host` is where it was reached.
inline PeerEntry peer(const std::string& id, const std::string& host, uint16_t port, bool trusted = true,
                      const std::string& platform = "") {
  PeerEntry e;
  e.peer_id = id;
  e.host = host;
  e.port = port;
  e.is_trusted = trusted;
  e.platform = platform;
  e.verified_host = host;
  return e;
}

}  // namespace qf::sync::testing
