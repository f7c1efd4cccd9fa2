#include "core/peer_http/peer_http.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "tests/common/isolated_node.hpp"

namespace qf {
namespace {

TEST(PeerHttp, AnswerRules) {
  struct Case {
    std::string answer;
    std::optional<std::string> body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", std::nullopt},
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nabcdefg", "abcdefg"},
      {"HTTP/1.0 200 OK\r\n\r\nbody", "body"},
      {"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
      {"HTTP/1.1 301 Moved\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nxy", "xy"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nxy", "xy"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\nxy", std::nullopt},
      {"HTTP/1.1 200", std::nullopt},
      {"abc", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", "abcdefghi"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", "abcd"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "4\r\nabcd\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_peer_get_answer(c.answer), c.body) << c.answer;
}

TEST(PeerHttp, RequestText) {
  EXPECT_EQ(peer_get_request_text("10.0.0.2", 5300, "/api/status", "10.0.0.1", "me"),
            "GET /api/status HTTP/1.1\r\nHost: 10.0.0.2:5300\r\nx-quillfern-endpoint: 10.0.0.1:5288\r\n"
            "x-quillfern-node-id: me\r\nx-quillfern-platform: linux-x64\r\nx-quillfern-version: 0.13.0\r\n"
            "Connection: close\r\n\r\n");
}

// A real exchange over loopback: what the server received, and the body back.
TEST(PeerHttp, GetOverLoopback) {
  auto root = testing_support::isolate_node_environment("qf-peer-http");
  asio::io_context server_io;
  asio::ip::tcp::acceptor acc(server_io, {asio::ip::address_v4::loopback(), 0});
  uint16_t port = acc.local_endpoint().port();
  std::string received;
  std::thread server([&] {
    auto s = acc.accept();
    char buf[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      asio::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      received.append(buf, n);
    }
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")));
  });
  auto rt = rt::Runtime::build();
  ASSERT_TRUE(rt);
  auto body = (*rt)->block_on(peer_http_request("127.0.0.1", port, "/api/binaries/manifest", 3000));
  server.join();
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(received.rfind("GET /api/binaries/manifest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port), 0), 0u);
  EXPECT_NE(received.find(":5288\r\nx-quillfern-node-id: "), std::string::npos);
  // Control bytes never reach the wire.
  EXPECT_EQ((*rt)->block_on(peer_http_request("127.0.0.1", port, "/x\r\nEvil: 1", 300)), std::nullopt);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qf
