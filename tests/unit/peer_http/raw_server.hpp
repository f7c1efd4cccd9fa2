#pragma once
// A peer that speaks raw bytes: it accepts one connection, shakes hands as
// the test node it is given (plain without one), reads the request (its
// head and the body it declares, unless told not to read), writes a scripted
// answer, keeps the connection open for a while and closes. What it received
// is kept byte for byte (after TLS).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/common/tls_peer.hpp"

namespace qf::testing_support {

struct RawAnswer {
  std::string bytes;                         // written after the request
  std::chrono::milliseconds hold{0};         // connection kept open after writing, at most until received()
  bool read_request = true;                  // false: never read (a stuck peer)
  const TestNode* node = nullptr;            // TLS as this node; plain when unset
};

class RawServer {
 public:
  explicit RawServer(RawAnswer answer, bool ipv6 = false, uint16_t port = 0)
      : answer_(std::move(answer)), ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    if (!answer_.read_request) {
      // A small window, inherited by the accepted socket, so a stuck peer
      // stops the client's writing after little data.
      int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // What arrived; valid once the connection ended (after the client call).
  std::string received() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  bool accepted() {
    received();
    return accepted_;
  }
  // Whether the TLS handshake completed.
  bool shook_hands() {
    received();
    return shook_hands_;
  }

 private:
  void serve() {
    // Waits up to 6 s for the client, in slices, so a client that never
    // comes does not keep the test waiting longer.
    int conn = -1;
    for (int i = 0; i < 60 && conn < 0; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stop_ && conn < 0) return;
    }
    if (conn < 0) return;
    accepted_ = true;
    asio::io_context io(1);
    asio::ip::tcp::socket socket(io);
    socket.assign(ipv6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), conn);
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
    io.run();
  }

  asio::awaitable<void> session(asio::ip::tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<tls::PeerStream> s;
    if (answer_.node) {
      auto made = tls::PeerStream::server(std::move(socket), *answer_.node->contexts);
      if (!made) co_return;
      s.emplace(std::move(made).value());
      if (co_await s->handshake(std::chrono::seconds(5))) {
        s->close();
        co_return;
      }
      shook_hands_ = true;
    } else {
      s.emplace(std::move(socket));
    }
    auto ex = co_await asio::this_coro::executor;
    if (answer_.read_request) {
      asio::steady_timer limit(ex, std::chrono::seconds(5));
      auto read = read_http_request(*s);
      auto got = co_await (std::move(read) || limit.async_wait(asio::use_awaitable));
      if (got.index() == 0) received_ = std::get<0>(std::move(got));
    }
    if (!answer_.bytes.empty()) (void)co_await s->write_all(asio::buffer(answer_.bytes));
    // The hold ends early once the test has its result.
    asio::steady_timer tick(ex);
    const auto until = std::chrono::steady_clock::now() + answer_.hold;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
    s->close();
  }

  RawAnswer answer_;
  bool ipv6_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool accepted_ = false;
  bool shook_hands_ = false;
  std::string received_;
};

}  // namespace qf::testing_support
