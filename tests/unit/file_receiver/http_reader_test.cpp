// The receiver's GET against a local server that answers canned bytes over
// TLS as the origin node.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/common/isolated_node.hpp"
#include "tests/common/tls_peer.hpp"

namespace qf::file_receiver {
namespace {

// Takes connections on 127.0.0.1 as `node`, keeps the request head, answers
// and closes.
class CannedServer {
 public:
  CannedServer(const testing_support::TestNode& node, std::string answer)
      : listener_(&node, [this, answer = std::move(answer)](tls::PeerStream s) -> asio::awaitable<void> {
          std::string got;
          char buf[4096];
          while (got.find("\r\n\r\n") == std::string::npos) {
            auto [ec, n] = co_await s.read_some(asio::buffer(buf));
            got.append(buf, n);
            if (ec) break;
          }
          {
            std::lock_guard lock(mu_);
            head_ = got;
          }
          (void)co_await s.write_all(asio::buffer(answer));
          s.close();
        }),
        port(listener_.port()) {}
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }
  int handshakes() const { return listener_.handshakes(); }

 private:
  std::mutex mu_;
  std::string head_;
  testing_support::TestListener listener_;

 public:
  const uint16_t port;
};

class HttpReader : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::isolate_node_environment("qf-receiver-http");
    ASSERT_FALSE(root_.empty());
    origin_ = testing_support::make_test_node(root_ / "origin", "desk-ann-fern");
    runtime_ = std::move(rt::Runtime::build()).value();
  }
  void TearDown() override {
    runtime_.reset();
    std::filesystem::remove_all(root_);
  }
  HttpAnswer read(uint16_t port, std::string path, size_t cap, const tls::PeerPin& pin) {
    return runtime_->block_on(read_http_response_with_timeouts("127.0.0.1", port, pin, std::move(path), cap));
  }

  std::filesystem::path root_;
  testing_support::TestNode origin_;
  std::unique_ptr<rt::Runtime> runtime_;
};

// Declined: the peer said the path is not served (another status, or no
// listener); an answer cut short or too long to hold at 200 declines nothing.
TEST_F(HttpReader, AnswersByTheRules) {
  struct Case {
    std::string answer;
    std::optional<std::string> body;
    bool declined = false;
    size_t cap = 1000;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"HTTP/1.0 200 OK\r\n\r\nhello", "hello"},
      {"HTTP/1.1 206 Partial Content\r\n\r\nhello", std::nullopt, true},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad", std::nullopt, true},
      {"HTTP/1.1 404 Not Found\r\n\r\n" + std::string(70000, 'x'), std::nullopt, true},  // over the cap
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", std::nullopt},  // cut short
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;x=y\r\n!\r\n0\r\n\r\n", "hello!"},
      // No closing chunk: what came whole counts; a cut inside a size line does not.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'x'), std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'x'), std::string(1000, 'x')},
      {"HTTP/1.1 200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    CannedServer server(origin_, c.answer);
    auto got = read(server.port, "/p", c.cap, origin_.pin());
    EXPECT_EQ(got.body, c.body) << c.answer.substr(0, 80);
    EXPECT_EQ(got.declined, c.declined) << c.answer.substr(0, 80);
  }
  // Nothing listens at a port just bound and closed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto refused = read(ntohs(a.sin_port), "/p", 100, origin_.pin());
  EXPECT_EQ(refused.body, std::nullopt);
  EXPECT_TRUE(refused.declined);
}

TEST_F(HttpReader, RequestNamesHostAndEndpoint) {
  CannedServer server(origin_, "HTTP/1.1 200 OK\r\n\r\nx");
  (void)read(server.port, "/api/mesh/pull-manifest/" + encode_path_part("a b/c@work") + "?mesh=default", 100,
             origin_.pin());
  const std::string head = server.head();
  // The endpoint is this machine's address toward the peer, with the peer's port.
  const std::string port = std::to_string(server.port);
  EXPECT_TRUE(head.starts_with("GET /api/mesh/pull-manifest/a%20b%2Fc@work?mesh=default HTTP/1.1\r\nHost: "
                                      "127.0.0.1:" + port + "\r\nx-quillfern-endpoint: "))
      << head;
  EXPECT_TRUE(head.ends_with(":" + port + "\r\nConnection: close\r\n\r\n")) << head;
  EXPECT_EQ(http_pull_request_text("fe80::1", 7301, "/x", "fe80::2"),
            "GET /x HTTP/1.1\r\nHost: [fe80::1]:7301\r\nx-quillfern-endpoint: [fe80::2]:7301\r\nConnection: close\r\n\r\n");
  // Control bytes never leave: no connection is made.
  auto never = read(9, "/a\r\nb", 100, origin_.pin());
  EXPECT_EQ(never.body, std::nullopt);
  EXPECT_FALSE(never.declined);
  EXPECT_EQ(encode_path_part("6f1c2a4e-0d3b"), "6f1c2a4e-0d3b");
  EXPECT_EQ(encode_path_part("__control__:update&x=1"), "__control__:update%26x%3D1");
}

// A server with another key at the origin's address: the handshake fails,
// no request is sent, and nothing counts as declined.
TEST_F(HttpReader, AnotherKeyGetsNoRequest) {
  auto stranger = testing_support::make_test_node(root_ / "stranger", "desk-ann-fern");
  CannedServer server(stranger, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  auto got = read(server.port, "/p", 100, origin_.pin());
  EXPECT_EQ(got.body, std::nullopt);
  EXPECT_FALSE(got.declined);
  EXPECT_EQ(server.handshakes(), 0);
  EXPECT_EQ(server.head(), "");
}

}  // namespace
}  // namespace qf::file_receiver
