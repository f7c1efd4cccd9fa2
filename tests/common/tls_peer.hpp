#pragma once
// Test peers that speak TLS as a node does. A test node is a node's
// credentials made in a directory of the test's; a listener takes
// connections on an address of its own in a thread of its own, shakes hands
// with the node's credentials and hands each connection to the test's
// server. The client under test pins the node's fingerprint in its peers
// file (pinned_entry); its own credentials come from its
// QUILLFERN_CONFIG_DIR/certs, made on first use.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/peer_registry.hpp"
#include "core/peer_tls/context.hpp"
#include "core/peer_tls/identity.hpp"
#include "core/peer_tls/stream.hpp"

namespace qf::testing_support {

struct TestNode {
  std::string id;
  tls::TlsCredentials credentials;
  std::shared_ptr<const tls::TlsContexts> contexts;
  tls::PeerPin pin() const { return {id, credentials.fingerprint}; }
  const std::string& fingerprint() const { return credentials.fingerprint; }
};

// The node `id` with its credentials in `dir`/certs (made when missing).
inline TestNode make_test_node(const std::filesystem::path& dir, const std::string& id) {
  TestNode node;
  node.id = id;
  auto made = tls::load_or_create_tls_credentials(dir / "certs", id);
  EXPECT_TRUE(made) << made.error().message;
  if (!made) return node;
  node.credentials = std::move(made).value();
  auto contexts = tls::TlsContexts::make(node.credentials);
  EXPECT_TRUE(contexts) << contexts.error().message;
  if (contexts) node.contexts = std::move(contexts).value();
  return node;
}

// The peers-file entry pairing with `node` writes: trusted, its certificate
// pinned, `verified_host` where it was reached.
inline PeerEntry pinned_entry(const TestNode& node, const std::string& host, uint16_t port) {
  PeerEntry e;
  e.peer_id = node.id;
  e.host = host;
  e.port = port;
  e.cert_fingerprint = node.fingerprint();
  e.is_trusted = true;
  e.paired_at_ms = 1;
  e.verified_host = host;
  return e;
}

// Takes connections until it goes. With a node, each is a TLS server stream
// that has shaken hands (a connection whose handshake fails is closed and
// counted no further); without one, plain. `serve` owns the stream.
class TestListener {
 public:
  using Serve = std::function<asio::awaitable<void>(tls::PeerStream stream)>;

  TestListener(const TestNode* node, Serve serve, const std::string& address = "127.0.0.1", uint16_t port = 0)
      : serve_(std::move(serve)) {
    if (node) contexts_ = node->contexts;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestListener() { stop(); }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  uint16_t port() const { return port_; }
  // TCP connections taken, and TLS handshakes completed.
  int accepted() const { return accepted_.load(); }
  int handshakes() const { return handshakes_.load(); }
  // Ends every connection and the thread.
  void stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted_;
      auto served = serve_one(std::move(socket));
      asio::co_spawn(io_, std::move(served), asio::detached);
    }
  }

  asio::awaitable<void> serve_one(asio::ip::tcp::socket socket) {
    if (!contexts_) {
      tls::PeerStream plain(std::move(socket));
      auto served = serve_(std::move(plain));
      co_await std::move(served);
      co_return;
    }
    auto made = tls::PeerStream::server(std::move(socket), *contexts_);
    if (!made) co_return;
    tls::PeerStream stream = std::move(made).value();
    const std::error_code shaken = co_await stream.handshake(std::chrono::seconds(5));
    if (shaken) {
      stream.close();
      co_return;
    }
    ++handshakes_;
    auto served = serve_(std::move(stream));
    co_await std::move(served);
  }

  Serve serve_;
  std::shared_ptr<const tls::TlsContexts> contexts_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0}, handshakes_{0};
  std::thread thread_;
};

// Reads a request head (to its blank line) and the body its Content-Length
// declares; what arrived when the peer stopped sending.
inline asio::awaitable<std::string> read_http_request(tls::PeerStream& s) {
  std::string got;
  char buf[16384];
  size_t want = std::string::npos;
  for (;;) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      want = end + 4;
      for (const char* name : {"Content-Length: ", "content-length: "})
        if (auto at = got.find(name); at != std::string::npos && at < end)
          want += std::stoull(got.substr(at + 16));
    }
    if (want != std::string::npos && got.size() >= want) co_return got;
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    got.append(buf, n);
    if (ec) co_return got;
  }
}

}  // namespace qf::testing_support
