// The three requests against raw peers on loopback, each test inside a
// network namespace of its own: what goes on the wire byte for byte (inside
// TLS to the pinned peer), and how answers, silence, stuck peers and a peer
// that presents another key end.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/peer_http/connection.hpp"
#include "core/peer_http/peer_http.hpp"
#include "tests/common/isolated_node.hpp"
#include "tests/common/tls_peer.hpp"
#include "unit/config/test_util.hpp"
#include "unit/peer_http/raw_server.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing_support::RawAnswer;
using testing_support::RawServer;
using Clock = std::chrono::steady_clock;

// set -e stops the script if loopback cannot be raised. exec then replaces the shell with the
// program in $0, so the exit status is that of the program.
constexpr const char* kNetnsSetup = "set -e; ip link set lo up; exec \"$0\" \"$@\"";

class PeerExchange : public ::testing::Test {
 protected:
  // True in the namespace run; the caller's run only records its outcome.
  bool in_netns() { return qf::testing::rerun_in_netns("QF_PEER_HTTP_NETNS", kNetnsSetup); }

  // Without the variable this is the outer run, which builds nothing: rt_ stays null and root_
  // empty. That is why each test body starts with the in_netns() check and returns before it
  // touches them.
  void SetUp() override {
    if (!std::getenv("QF_PEER_HTTP_NETNS")) return;
    root_ = testing_support::isolate_node_environment("qf-peer-http");
    std::filesystem::create_directories(root_ / "config");
    // The node's daemon listens on 7301; the endpoint header names 5288 all the same.
    std::ofstream(root_ / "config" / "node.json") << R"({"node_id":"n","listen_address":"0.0.0.0","listen_port":7301,)"
                                                     R"("default_engine":"daemon","vault_dir":"v"})";
    std::ofstream(root_ / "config" / "config.json") << R"({"local_peer_id":"ash-lee-kestrel"})";
    auto built = rt::Runtime::build();
    ASSERT_TRUE(built);
    rt_ = std::move(built).value();
    // Both nodes have the same id and separate identities, so a test can swap the key while
    // everything else about the peer stays the same.
    peer_ = testing_support::make_test_node(root_ / "peer", "desk-bob-nova");
    stranger_ = testing_support::make_test_node(root_ / "stranger", "desk-bob-nova");
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // The node id the requests carry, as the settings give it.
  std::string node_id() {
    // Reads the file as it is at the time of the call instead of repeating the literal from SetUp.
    // It is a plain text search: after the key it finds the colon, then the opening quote, then
    // the closing one. An id containing an escaped quote would be cut short.
    std::ifstream in(root_ / "config" / "config.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t at = text.find("\"local_peer_id\"");
    size_t open = text.find('"', text.find(':', at) + 1);
    return text.substr(open + 1, text.find('"', open + 1) - open - 1);
  }

  template <class T>
  auto run(rt::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  // Each request pins the test peer's certificate.
  std::optional<std::string> get(uint16_t port, std::string path, uint64_t timeout_ms = 3000,
                                 size_t cap = kAnswerCapByPath, std::string host = "127.0.0.1") {
    return run(peer_http_request(host, port, peer_.pin(), path, timeout_ms, cap));
  }
  std::optional<std::string> post(uint16_t port, std::string path, std::string body, std::string host = "127.0.0.1") {
    return run(peer_http_post_json(host, port, peer_.pin(), path, body));
  }
  bool del(uint16_t port, std::string path, DeleteTarget target = DeleteTarget::kOther) {
    return run(peer_http_delete("127.0.0.1", port, peer_.pin(), path, target));
  }
  // A peer that answers as the test peer.
  testing_support::RawAnswer as_peer(std::string bytes, std::chrono::milliseconds hold = 0ms, bool read = true) {
    // The answer holds a pointer to peer_, which therefore has to outlive the server; as a member
    // of the fixture it does.
    return {std::move(bytes), hold, read, &peer_};
  }

  std::filesystem::path root_;
  std::unique_ptr<rt::Runtime> rt_;
  testing_support::TestNode peer_, stranger_;
};

template <class F>
int64_t elapsed_ms(F f) {
  // The steady clock is not moved by changes to the system time. The result is rounded down, and
  // the tests set their lower bounds 50 ms under the nominal wait.
  auto t0 = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST_F(PeerExchange, RequestsAreByteExact) {
  if (!in_netns()) return;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The server takes port 7301 to tell two values apart: the Host header must name the port that
  // was called, while the endpoint header still says 5288.
  RawServer g(as_peer(ok), false, 7301);
  ASSERT_EQ(get(g.port(), "/api/peers?mesh=default&probe=false"), "ok");
  const std::string id = node_id();
  ASSERT_FALSE(id.empty());
  const std::string identity = "x-quillfern-endpoint: 127.0.0.1:5288\r\nx-quillfern-node-id: " + id +
                               "\r\nx-quillfern-platform: linux-x64\r\nx-quillfern-version: 0.13.0\r\n";
  EXPECT_EQ(g.received(), "GET /api/peers?mesh=default&probe=false HTTP/1.1\r\nHost: 127.0.0.1:7301\r\n" + identity +
                              "Connection: close\r\n\r\n");

  const std::string body = R"({"clip_id":"a","nonce":"00"})";
  RawServer p(as_peer(ok));
  EXPECT_EQ(post(p.port(), "/api/mesh/announce", body), "ok");
  // A POST carries the same identity lines as the GET, then its content headers. The length is
  // computed from the body, so changing the JSON above does not break the comparison.
  EXPECT_EQ(p.received(), "POST /api/mesh/announce HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) + "\r\n" +
                              identity + "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

  RawServer d(as_peer("HTTP/1.1 204 No Content\r\n\r\n"));
  // The space is escaped as %20 while @ stays as it is, so the mesh suffix of a clip id remains
  // readable in the path.
  std::string path = "/api/clips/" + encode_path_part("a b@work") + "?mesh=" + encode_path_part("work");
  EXPECT_TRUE(del(d.port(), path));
  // Unlike GET and POST, a DELETE carries no identity headers.
  EXPECT_EQ(d.received(), "DELETE /api/clips/a%20b@work?mesh=work HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(d.port()) + "\r\nConnection: close\r\n\r\n");
}

TEST_F(PeerExchange, UnreadableSettingsSendAnEmptyNodeId) {
  if (!in_netns()) return;
  std::filesystem::remove(root_ / "config" / "config.json");
  // A directory under the file's name makes the settings impossible to read, which is another case
  // than a missing file.
  std::filesystem::create_directory(root_ / "config" / "config.json");
  RawServer s(as_peer("HTTP/1.1 200 OK\r\n\r\n"));
  // An empty body under a 200 is an answer: the result is an empty string and not nullopt.
  EXPECT_EQ(get(s.port(), "/api/status"), "");
  // The header is still sent, with nothing after the colon and space, rather than being left out.
  EXPECT_NE(s.received().find("\r\nx-quillfern-node-id: \r\nx-quillfern-platform: "), std::string::npos);
}

TEST_F(PeerExchange, Ipv6LiteralsAreBracketed) {
  if (!in_netns()) return;
  // The caller may pass the address with or without brackets; the Host header must have exactly
  // one pair in both cases.
  for (std::string host : {"::1", "[::1]"}) {
    RawServer s(as_peer("HTTP/1.1 200 OK\r\n\r\nv6"), /*ipv6=*/true);
    EXPECT_EQ(get(s.port(), "/api/status", 3000, kAnswerCapByPath, host), "v6") << host;
    std::string got = s.received();
    EXPECT_NE(got.find("\r\nHost: [::1]:" + std::to_string(s.port()) + "\r\n"), std::string::npos) << got;
  }
}

TEST_F(PeerExchange, ControlBytesNeverReachTheWire) {
  if (!in_netns()) return;
  RawServer s(as_peer("HTTP/1.1 200 OK\r\n\r\n"));
  // Line breaks in a path would start a header of their own. The other calls try a newline in the
  // host, a tab and the byte 7f.
  EXPECT_EQ(get(s.port(), "/x\r\nEvil: 1"), std::nullopt);
  EXPECT_EQ(get(s.port(), "/x", 3000, kAnswerCapByPath, "127.0.0.1\n"), std::nullopt);
  EXPECT_EQ(post(s.port(), "/api/mesh/announce\t", "{}"), std::nullopt);
  EXPECT_FALSE(del(s.port(), "/api/clips/a\x7f", DeleteTarget::kPlainClipId));
  // The refusal comes before the connection is opened, not merely before the request is written.
  EXPECT_FALSE(s.accepted());
}

// The table of answers, each over a real connection: GET, POST and DELETE.
TEST_F(PeerExchange, AnswerTable) {
  if (!in_netns()) return;
  struct Case {
    std::string answer;
    // GET is strict and POST is not. With 5 of 10 promised bytes GET gives nothing and POST gives
    // hello. GET decodes chunks and keeps the complete ones, so abcd survives a cut second chunk,
    // while POST returns the chunk framing untouched. The byte ff passes GET, but POST wants valid
    // UTF-8.
    std::optional<std::string> get, post;
    // A 404 counts as done for a plain clip id, since the clip is gone either way. For other
    // targets it means that the request was not carried out.
    bool delete_plain, delete_other;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", std::nullopt, "hello", true, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;name=v\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", "abcdefghi",
       "4;name=v\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", true, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n6\r\nef", "abcd", "4\r\nabcd\r\n6\r\nef", true,
       true},
      {"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, std::nullopt, true, true},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", std::nullopt, std::nullopt, true, false},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", std::nullopt, std::nullopt, false, false},
      {"HTTP/1.0 200 OK\r\n\r\n\xc3\xa9", "\xc3\xa9", "\xc3\xa9", true, true},
      {"HTTP/1.0 200 OK\r\n\r\n\xff", "\xff", std::nullopt, true, true},
      {"", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // Each request gets a server of its own, so no result depends on a connection another request
    // has used.
    RawServer g(as_peer(c.answer)), p(as_peer(c.answer)), d1(as_peer(c.answer)), d2(as_peer(c.answer));
    EXPECT_EQ(get(g.port(), "/api/blob/x"), c.get) << c.answer;
    EXPECT_EQ(post(p.port(), "/api/mesh/announce", "{}"), c.post) << c.answer;
    EXPECT_EQ(del(d1.port(), "/api/clips/x", DeleteTarget::kPlainClipId), c.delete_plain) << c.answer;
    EXPECT_EQ(del(d2.port(), "/api/clips/__control__:update", DeleteTarget::kOther), c.delete_other) << c.answer;
  }
}

TEST_F(PeerExchange, SilentPeerGetsTheTwoSecondFloor) {
  if (!in_netns()) return;
  // The peer would stay silent for 10 s; the client gives up long before.
  RawServer s(as_peer("", 10000ms));
  // A starting value that the call cannot return by itself: only a real nullopt from the request
  // passes the check below.
  std::optional<std::string> got = "unset";
  // The caller asks for 300 ms, which is raised to 2000.
  int64_t ms = elapsed_ms([&] { got = get(s.port(), "/api/status", 300); });
  EXPECT_EQ(got, std::nullopt);
  EXPECT_GE(ms, 1950);
  // Well under the 10 s for which the peer holds the connection, so it was the client that ended
  // the wait.
  EXPECT_LT(ms, 6000);
}

TEST_F(PeerExchange, PostJudgesAnOpenAnswerAfterThreeSeconds) {
  if (!in_netns()) return;
  // The headers arrive at once, but the connection stays open and no length says where the body
  // ends. After 3 s the request is judged by what has come in: a 200 with an empty body.
  RawServer s(as_peer("HTTP/1.1 200 OK\r\n\r\n", 10000ms));
  std::optional<std::string> got;
  int64_t ms = elapsed_ms([&] { got = post(s.port(), "/api/mesh/update", "{}"); });
  EXPECT_EQ(got, "");
  EXPECT_GE(ms, 2950);
  EXPECT_LT(ms, 7000);

  RawServer d(as_peer("HTTP/1.1 200 OK\r\n\r\n", 10000ms));
  bool acknowledged = false;
  ms = elapsed_ms([&] { acknowledged = del(d.port(), "/api/clips/x"); });
  // DELETE treats an open connection the same way, and the status that has arrived is enough for
  // success.
  EXPECT_TRUE(acknowledged);
  EXPECT_GE(ms, 2950);
  EXPECT_LT(ms, 7000);
}

// A peer that never reads: the write gives up like a read would.
TEST_F(PeerExchange, StuckPeerBoundsTheWrite) {
  if (!in_netns()) return;
  RawServer s(as_peer("", 30000ms, /*read=*/false));
  // More than the socket buffers of both ends hold.
  std::string body(8u << 20, 'x');
  std::optional<std::string> got = "unset";
  int64_t ms = elapsed_ms([&] { got = post(s.port(), "/api/mesh/announce", body); });
  EXPECT_EQ(got, std::nullopt);
  EXPECT_GE(ms, 2950);
  // Half of the 30 s hold, so a client that simply waited for the peer to close would fail here.
  EXPECT_LT(ms, 15000);
}

TEST_F(PeerExchange, AnswersAboveTheirCapAreAbsent) {
  if (!in_netns()) return;
  std::string big(1u << 20, 'b');
  RawServer fits(as_peer("HTTP/1.1 200 OK\r\n\r\n" + big));
  // A body of exactly the cap, 1048576 bytes, is accepted, and one byte more is not. The status
  // line and headers do not count: with them this reply is 19 bytes over.
  EXPECT_EQ(get(fits.port(), "/api/blob/x", 3000, big.size()), big);
  RawServer over(as_peer("HTTP/1.1 200 OK\r\n\r\n" + big + "!"));
  EXPECT_EQ(get(over.port(), "/api/blob/x", 3000, big.size()), std::nullopt);
  // Far above the cap the reading stops early.
  RawServer far(as_peer("HTTP/1.1 200 OK\r\n\r\n" + big));
  EXPECT_EQ(get(far.port(), "/api/blob/x", 3000, 1000), std::nullopt);
}

TEST_F(PeerExchange, RefusedConnections) {
  if (!in_netns()) return;
  // The port comes from a server that has already been shut down when the requests start, so
  // nothing listens there.
  uint16_t port;
  { RawServer closed(as_peer("")); port = closed.port(); (void)closed.received(); }
  EXPECT_EQ(get(port, "/api/status"), std::nullopt);
  EXPECT_EQ(post(port, "/api/mesh/update", "{}"), std::nullopt);
  // Although a 404 would pass for this target, a failed connection must not: it says nothing about
  // whether the clip still exists.
  EXPECT_FALSE(del(port, "/api/clips/x", DeleteTarget::kPlainClipId));
}

// Another key at the peer's address: the handshake fails, not a byte of any
// request reaches it, and the failure names the peer and the address.
TEST_F(PeerExchange, AnotherKeyGetsNoRequest) {
  if (!in_netns()) return;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The forged reply is a perfectly good 200, so only the key can be the reason for the failures.
  testing_support::RawAnswer forged{ok, 0ms, true, &stranger_};
  RawServer g(forged), p(forged), d(forged), c(forged);
  EXPECT_EQ(get(g.port(), "/api/binaries/manifest"), std::nullopt);
  EXPECT_EQ(post(p.port(), "/api/mesh/update", "{}"), std::nullopt);
  EXPECT_FALSE(del(d.port(), "/api/clips/__control__:update"));
  // The requests above only return an empty result. This call goes to the connection step beneath
  // them, where the cause can be read as an error code and a message.
  auto connect = peer_http_detail::connect_reporting("127.0.0.1", c.port(), peer_.pin(), 3000ms);
  auto failed = run(std::move(connect));
  EXPECT_EQ(failed.socket, nullptr);
  EXPECT_EQ(failed.error, tls::kWrongPeerKey);
  EXPECT_EQ(failed.message, "Peer 'desk-bob-nova' at 127.0.0.1:" + std::to_string(c.port()) + " presented another key");
  for (RawServer* s : {&g, &p, &d, &c}) {
    EXPECT_FALSE(s->shook_hands());
    EXPECT_EQ(s->received(), "");
  }
}

// Without a pin (the local web engine, webhooks) a request is plain; a
// pinned request never speaks plain HTTP to a peer that does not answer TLS.
TEST_F(PeerExchange, PlainOnlyWithoutAPin) {
  if (!in_netns()) return;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // An answer without a node speaks plain HTTP.
  RawServer plain({ok});
  EXPECT_EQ(run(peer_http_request("127.0.0.1", plain.port(), std::nullopt, "/api/status", 3000)), "ok");
  EXPECT_TRUE(plain.received().starts_with("GET /api/status HTTP/1.1\r\n"));
  RawServer refuses_tls({ok});
  EXPECT_EQ(get(refuses_tls.port(), "/api/status"), std::nullopt);
  // The server may have received the opening bytes of a TLS handshake, so the check looks for a
  // request line instead of expecting nothing. The refusal must not lead to a second attempt in
  // plain text.
  EXPECT_EQ(refuses_tls.received().find("GET "), std::string::npos);
}

}  // namespace
}  // namespace qf
