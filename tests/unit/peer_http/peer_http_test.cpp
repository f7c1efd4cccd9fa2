// The client's fixed rules without sockets: answers, request texts, path
// parts and answer caps.
#include "core/peer_http/peer_http.hpp"

#include <gtest/gtest.h>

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
      {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nxy", "xy"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nxy", "xy"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\nxy", std::nullopt},
      {"HTTP/1.1 200", std::nullopt},
      {"abc", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", "abcdefghi"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", "abcd"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4 ;x\r\nabcd\r\n0\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nX", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\xff\r\nab\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "ab"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "4\r\nabcd\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n2\r\nab\r\n", "2\r\nab\r\n"},
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_peer_get_answer(c.answer), c.body) << c.answer;
}

TEST(PeerHttp, AnswerCapCountsTheDecodedBody) {
  EXPECT_EQ(parse_peer_get_answer("HTTP/1.1 200 OK\r\n\r\n0123456789", 10), "0123456789");
  EXPECT_EQ(parse_peer_get_answer("HTTP/1.1 200 OK\r\n\r\n0123456789X", 10), std::nullopt);
  EXPECT_EQ(parse_peer_get_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 10),
            "0123456789");
}

TEST(PeerHttp, PostAndDeleteAnswerRules) {
  EXPECT_EQ(parse_peer_post_answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"), "hello");
  EXPECT_EQ(parse_peer_post_answer("HTTP/1.1 200 OK\r\n\r\n"), "");
  EXPECT_EQ(parse_peer_post_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"),
            "2\r\nok\r\n0\r\n\r\n");
  EXPECT_EQ(parse_peer_post_answer("HTTP/1.1 200 OK\r\n\r\n\xff"), std::nullopt);
  EXPECT_EQ(parse_peer_post_answer("HTTP/1.1 500 Oops\r\n\r\nx"), std::nullopt);
  EXPECT_EQ(parse_peer_post_answer("HTTP/1.1 200 OK\r\n"), std::nullopt);

  struct Case {
    std::string answer;
    bool plain, other;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, true},
      {"HTTP/1.0 202", true, true},
      {"HTTP/1.1 404 Not Found\r\n\r\n", true, false},
      {"HTTP/1.1 500 Internal\r\n\r\n", false, false},
      {"HTTP/1.1 301 Moved\r\n\r\n", false, false},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, false},
      {"HTTP/1.1 20", false, false},
      {"HTTP/2 200\r\n\r\n", false, false},
      {"garbage", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_delete_acknowledged(c.answer, DeleteTarget::kPlainClipId), c.plain) << c.answer;
    EXPECT_EQ(peer_delete_acknowledged(c.answer, DeleteTarget::kOther), c.other) << c.answer;
  }
}

TEST(PeerHttp, RequestTexts) {
  const std::string identity =
      "x-quillfern-endpoint: 10.0.0.1:5288\r\nx-quillfern-node-id: me\r\nx-quillfern-platform: linux-x64\r\n"
      "x-quillfern-version: 0.13.0\r\n";
  EXPECT_EQ(peer_get_request_text("10.0.0.2", 5300, "/api/status", "10.0.0.1", "me"),
            "GET /api/status HTTP/1.1\r\nHost: 10.0.0.2:5300\r\n" + identity + "Connection: close\r\n\r\n");
  EXPECT_EQ(peer_post_request_text("10.0.0.2", 5300, "/api/mesh/update", "10.0.0.1", "me", "{}"),
            "POST /api/mesh/update HTTP/1.1\r\nHost: 10.0.0.2:5300\r\n" + identity +
                "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(peer_delete_request_text("peer.lan", 5288, "/api/clips/a?mesh=default"),
            "DELETE /api/clips/a?mesh=default HTTP/1.1\r\nHost: peer.lan:5288\r\nConnection: close\r\n\r\n");
  // IPv6 literals are bracketed in Host, given bare or bracketed.
  EXPECT_EQ(peer_delete_request_text("fe80::1", 5288, "/x"), "DELETE /x HTTP/1.1\r\nHost: [fe80::1]:5288\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(peer_http_authority("[::1]", 7301), "[::1]:7301");
  EXPECT_EQ(peer_http_authority("::1", 7301), "[::1]:7301");
  EXPECT_EQ(peer_http_authority("10.0.0.2", 7301), "10.0.0.2:7301");
}

TEST(PeerHttp, PathPartsOutsidePcharAreEncoded) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"0b5e2f0c-8d1a-4c53-9a55-3f1c2d4e5f60", "0b5e2f0c-8d1a-4c53-9a55-3f1c2d4e5f60"},
      {"__control__:update", "__control__:update"},
      {"a1b2@work", "a1b2@work"},
      {"__control__:unpair:peer-x@work", "__control__:unpair:peer-x@work"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"50% off", "50%25%20off"},
      {"line\r\nX: y", "line%0D%0AX:%20y"},
      {"\x7f\x01", "%7F%01"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"~._-!$&'()*+,;=", "~._-!$&'()*+,;="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_part(c.in), c.out) << c.in;
}

TEST(PeerHttp, AnswerCapByPath) {
  struct Case {
    std::string_view path;
    size_t cap;
  } cases[] = {
      {"/api/mesh/sync?mesh=default", kSyncAnswerCap},
      {"/api/peers?mesh=default&probe=false", kSyncAnswerCap},
      {"/api/clips?mesh=default", kSyncAnswerCap},
      {"/api/clips/abc", kSyncAnswerCap},
      {"/api/blob/abc", kSyncAnswerCap},
      {"/api/mesh/pull/abc?mesh=default", kSyncAnswerCap},
      {"/api/mesh/pull-manifest/abc?mesh=default", kPeerAnswerCap},
      {"/api/mesh/pull-chunk/abc?mesh=default&file=0&offset=0&length=4194304", kPeerAnswerCap},
      {"/api/binaries/manifest", kPeerAnswerCap},
      {"/api/binaries/manifest?platform=linux-x64", kPeerAnswerCap},
      {"/api/binaries/quillfern?platform=linux-x64", kBinaryAnswerCap},
      {"/api/binaries/quillfern", kBinaryAnswerCap},
      {"/api/binaries/quillfern?platform=linux-x64&offset=0&length=1024", kPeerAnswerCap},
      {"/api/binaries/quillfern?offset=0&length=1024", kPeerAnswerCap},
      {"/android.apk", kBinaryAnswerCap},
      {"/apk", kBinaryAnswerCap},
      {"/api/status", kPeerAnswerCap},
      {"/api/peersx", kPeerAnswerCap},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_answer_cap_for_path(c.path), c.cap) << c.path;
}

}  // namespace
}  // namespace qf
