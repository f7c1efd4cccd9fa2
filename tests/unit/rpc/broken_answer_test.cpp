// Our client against a canned peer that answers with raw HTTP/2 bytes: the
// head, one DATA frame whose gRPC message the client must refuse, and
// trailers saying all went well, all in one write. The refusal is the call's
// status; the good trailers never turn it into an empty success.

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/rpc/test_service.hpp"

namespace qf::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

// HPACK literal fields without indexing, names and values as they are.
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [name, value] : fields) {
    b += '\0';
    b += static_cast<char>(name.size());
    b += name;
    b += static_cast<char>(value.size());
    b += value;
  }
  return b;
}

std::string grpc_prefix(uint8_t flag, uint32_t length) {
  std::string p(1, static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((length >> shift) & 0xff);
  return p;
}

struct CannedAnswer {
  const char* what;
  std::string data;       // the one DATA frame's payload
  std::string encoding;   // grpc-encoding of the head, if any
  StatusCode expect;
  std::string message;    // expected text, if it matters
};

// Serves each connection with the next canned answer once the client's
// request head has arrived, then reads until the client goes away.
class CannedPeer {
 public:
  explicit CannedPeer(std::vector<std::string> answers)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), answers_(std::move(answers)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedPeer() {
    std::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    for (const std::string& answer : answers_) {
      std::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::string in;
      char buf[65536];
      bool have_request = false;
      while (!have_request) {
        const size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        in.append(buf, n);
        // After the 24-byte preface: frames, each with a 9-byte head.
        for (size_t at = 24; at + 9 <= in.size();) {
          const size_t len = (size_t(uint8_t(in[at])) << 16) | (size_t(uint8_t(in[at + 1])) << 8) | uint8_t(in[at + 2]);
          if (in[at + 3] == 1) have_request = true;
          at += 9 + len;
        }
      }
      if (!have_request) continue;
      asio::write(s, asio::buffer(answer), ec);
      while (!ec) s.read_some(asio::buffer(buf), ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::string> answers_;
  std::thread thread_;
};

std::string canned_bytes(const CannedAnswer& c) {
  std::vector<std::pair<std::string, std::string>> head{{":status", "200"}, {"content-type", "application/grpc"}};
  if (!c.encoding.empty()) head.emplace_back("grpc-encoding", c.encoding);
  return frame(4, 0, 0, "") + frame(4, 1, 0, "") + frame(1, 4, 1, header_block(head)) + frame(0, 0, 1, c.data) +
         frame(1, 5, 1, header_block({{"grpc-status", "0"}}));
}

TEST(RpcBrokenAnswer, ParserFailureIsTheStatusOfUnaryAndStreamingCalls) {
  const std::string small = "\x0a\x03" "abc";
  const std::vector<CannedAnswer> cases = {
      {"compressed, no encoding named", grpc_prefix(1, 5) + small, "", StatusCode::Unimplemented,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"compressed with gzip", grpc_prefix(1, 5) + small, "gzip", StatusCode::Unimplemented,
       "Content is compressed with `gzip` which isn't supported"},
      {"invalid flag", grpc_prefix(2, 5) + small, "", StatusCode::Internal,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while "
       "receiving response"},
      {"5 MiB against 4 MiB", grpc_prefix(0, 5 * 1024 * 1024) + std::string(100, 'x'), "", StatusCode::OutOfRange,
       "Error, message length too large: found 5242880 bytes, the limit is: 4194304 bytes"},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) answers.push_back(canned_bytes(c));
  for (const auto& c : cases) answers.push_back(canned_bytes(c));
  CannedPeer peer(answers);
  Runtime rt;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      auto ch = co_await open_channel(ex, channel_address("127.0.0.1", peer.port()), 2000ms, 10000ms);
      EXPECT_TRUE(ch.ok()) << c.what;
      if (!ch.ok()) co_return;
      ClipboardMeshClient client{*ch, std::nullopt, std::nullopt};
      SyncRequest req{"default"};
      auto r = co_await call_sync_clips(client, req);
      EXPECT_FALSE(r.ok()) << c.what;
      if (!r.ok()) {
        EXPECT_EQ(r.status().code, c.expect) << c.what;
        EXPECT_EQ(r.status().message, c.message) << c.what;
      }
    }
    for (const auto& c : cases) {
      auto ch = co_await open_channel(ex, channel_address("127.0.0.1", peer.port()), 2000ms, 10000ms);
      EXPECT_TRUE(ch.ok()) << c.what;
      if (!ch.ok()) co_return;
      ClipboardMeshClient client{*ch, std::nullopt, std::nullopt};
      PayloadRequest req{"clip", 0};
      auto r = co_await call_pull_payload(client, req);
      // The refusal may come with the head or as the stream's first item,
      // but never as a good end without chunks.
      std::optional<RpcStatus> st;
      if (!r.ok()) {
        st = r.status();
      } else {
        auto item = co_await r.message().next();
        EXPECT_TRUE(item.has_value()) << c.what << ": empty success";
        if (item && std::holds_alternative<RpcStatus>(*item)) st = std::get<RpcStatus>(*item);
      }
      EXPECT_TRUE(st.has_value()) << c.what;
      if (st) {
        EXPECT_EQ(st->code, c.expect) << c.what;
        EXPECT_EQ(st->message, c.message) << c.what;
      }
    }
  }());
}

// A peer that takes the connection and then says nothing (a stopped
// process: the kernel accepted for it). With a keep-alive the call ends when
// the PING goes unanswered, not at its 60 s request time-out, and its status
// says the peer fell silent.
TEST(RpcBrokenAnswer, ASilentPeerEndsTheCallAtTheKeepAlive) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  std::thread silent([&] {
    std::error_code ec;
    asio::ip::tcp::socket s(io);
    acceptor.accept(s, ec);
    char buf[4096];
    while (!ec) s.read_some(asio::buffer(buf), ec);  // reads, never writes
  });
  Runtime rt;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = co_await open_channel(ex, channel_address("127.0.0.1", port), 2000ms, 60000ms, 200ms);
    EXPECT_TRUE(ch.ok());
    if (!ch.ok()) co_return;
    ClipboardMeshClient client{*ch, std::nullopt, std::nullopt};
    PayloadRequest req{"clip", 0};
    auto r = co_await call_pull_payload(client, req);
    std::optional<RpcStatus> st;
    if (!r.ok()) {
      st = r.status();
    } else if (auto item = co_await r.message().next(); item && std::holds_alternative<RpcStatus>(*item)) {
      st = std::get<RpcStatus>(*item);
    }
    EXPECT_TRUE(st.has_value());
    if (st) {
      EXPECT_TRUE(peer_fell_silent(*st)) << st->message;
    }
    EXPECT_FALSE(peer_fell_silent(RpcStatus{StatusCode::Unavailable, "transport error: connection reset", {}}));
    EXPECT_FALSE(peer_fell_silent(RpcStatus{StatusCode::DeadlineExceeded, "Deadline Exceeded", {}}));
  }());
  std::error_code ec;
  acceptor.close(ec);
  silent.join();
}

}  // namespace
}  // namespace qf::rpc
