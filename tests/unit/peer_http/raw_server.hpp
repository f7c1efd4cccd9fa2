#pragma once
// A peer that speaks raw bytes: it accepts one connection, reads the request
// (its head and the body it declares, unless told not to read), writes a
// scripted answer, keeps the connection open for a while and closes. What it
// received is kept byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qf::testing_support {

struct RawAnswer {
  std::string bytes;                         // written after the request
  std::chrono::milliseconds hold{0};         // connection kept open after writing, at most until received()
  bool read_request = true;                  // false: never read (a stuck peer)
};

class RawServer {
 public:
  explicit RawServer(RawAnswer answer, bool ipv6 = false, uint16_t port = 0) : answer_(std::move(answer)) {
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
    if (answer_.read_request) read_request(conn);
    size_t off = 0;
    while (off < answer_.bytes.size()) {
      ssize_t n = ::send(conn, answer_.bytes.data() + off, answer_.bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // The hold ends early once the test has its result.
    auto until = std::chrono::steady_clock::now() + answer_.hold;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(conn);
  }

  void read_request(int conn) {
    char buf[65536];
    size_t want = std::string::npos;
    for (;;) {
      size_t head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        want = head_end + 4;
        std::string head = received_.substr(0, head_end);
        size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos) want += std::strtoull(head.c_str() + cl + 16, nullptr, 10);
      }
      if (want != std::string::npos && received_.size() >= want) return;
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      received_.append(buf, static_cast<size_t>(n));
    }
  }

  RawAnswer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool accepted_ = false;
  std::string received_;
};

}  // namespace qf::testing_support
