// The receiver's GET against a raw local server that answers canned bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::file_receiver {
namespace {

// Accepts one connection on 127.0.0.1, keeps the request head, answers.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      for (size_t off = 0; off < answer_.size();) {
        ssize_t n = ::write(c, answer_.data() + off, answer_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port = 0;
  std::string head;

 private:
  int fd_ = -1;
  std::string answer_;
  std::thread thread_;
};

TEST(HttpReader, AnswersByTheRules) {
  auto runtime = std::move(rt::Runtime::build()).value();
  struct Case {
    std::string answer;
    std::optional<std::string> body;
    size_t cap = 1000;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"HTTP/1.0 200 OK\r\n\r\nhello", "hello"},
      {"HTTP/1.1 206 Partial Content\r\n\r\nhello", std::nullopt},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", std::nullopt},  // cut short
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;x=y\r\n!\r\n0\r\n\r\n", "hello!"},
      // No closing chunk: what came whole counts; a cut inside a size line does not.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'x'), std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'x'), std::string(1000, 'x')},
      {"HTTP/1.1 200", std::nullopt},
  };
  for (const auto& c : cases) {
    CannedServer server(c.answer);
    auto got = runtime->block_on(read_http_response_with_timeouts("127.0.0.1", server.port, "/p", c.cap));
    EXPECT_EQ(got, c.body) << c.answer;
  }
}

TEST(HttpReader, RequestNamesHostAndEndpoint) {
  auto runtime = std::move(rt::Runtime::build()).value();
  CannedServer server("HTTP/1.1 200 OK\r\n\r\nx");
  (void)runtime->block_on(read_http_response_with_timeouts(
      "127.0.0.1", server.port, "/api/mesh/pull-manifest/" + encode_path_part("a b/c@work") + "?mesh=default",
      100));
  // The endpoint is this machine's address toward the peer, with the peer's port.
  const std::string port = std::to_string(server.port);
  EXPECT_TRUE(server.head.starts_with("GET /api/mesh/pull-manifest/a%20b%2Fc@work?mesh=default HTTP/1.1\r\nHost: "
                                      "127.0.0.1:" + port + "\r\nx-quillfern-endpoint: "))
      << server.head;
  EXPECT_TRUE(server.head.ends_with(":" + port + "\r\nConnection: close\r\n\r\n")) << server.head;
  EXPECT_EQ(http_pull_request_text("fe80::1", 7301, "/x", "fe80::2"),
            "GET /x HTTP/1.1\r\nHost: [fe80::1]:7301\r\nx-quillfern-endpoint: [fe80::2]:7301\r\nConnection: close\r\n\r\n");
  // Control bytes never leave: no connection is made.
  EXPECT_EQ(runtime->block_on(read_http_response_with_timeouts("127.0.0.1", 9, "/a\r\nb", 100)), std::nullopt);
  EXPECT_EQ(encode_path_part("6f1c2a4e-0d3b"), "6f1c2a4e-0d3b");
  EXPECT_EQ(encode_path_part("__control__:update&x=1"), "__control__:update%26x%3D1");
}

}  // namespace
}  // namespace qf::file_receiver
