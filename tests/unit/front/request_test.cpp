/*
 * Feeds literal text to the front's request code and compares the results: request line splitting,
 * query values, the head rewrite for the engine, pull request ids and port choice. The cases work
 * on plain strings, with no socket or running engine. Two calls build on another's result:
 * rewrite_head_for_engine takes the index found by head_end, and pull_request_id takes the request
 * made by parse_front_request.
 */
#include "daemon/front/request.hpp"

#include <gtest/gtest.h>

#include "daemon/front/engine.hpp"

namespace qf::front {
namespace {

TEST(FrontRequest, RequestLineAndFileName) {
  // The method stays as the client typed it, so callers compare it through method_is, which
  // ignores case. A leading plus is part of a valid number: "+5" reads as 5.
  auto r = parse_front_request("get /api/binaries/quillfern?platform=linux-x64&offset=+5&length=10 HTTP/1.1\r\nHost: x");
  EXPECT_EQ(r.method, "get");
  EXPECT_TRUE(method_is(r.method, "GET"));
  EXPECT_EQ(r.path, "/api/binaries/quillfern");
  EXPECT_EQ(r.platform, "linux-x64");
  EXPECT_EQ(r.offset, 5u);
  EXPECT_EQ(r.length, 10u);
  EXPECT_EQ(r.file_name, "quillfern");

  EXPECT_EQ(parse_front_request("GET /apk HTTP/1.1").file_name, "quillfern-android.apk");
  EXPECT_EQ(parse_front_request("GET /android.apk HTTP/1.1").file_name, "quillfern-android.apk");
  // An unset name and an empty one differ: "/apk/x" is no download path and leaves file_name
  // unset, while "/api/binaries/" is one and yields "".
  EXPECT_FALSE(parse_front_request("GET /apk/x HTTP/1.1").file_name);
  EXPECT_EQ(parse_front_request("GET /api/binaries/ HTTP/1.1").file_name, "");
  EXPECT_EQ(parse_front_request("GET /api/binaries/a/b HTTP/1.1").file_name, "a/b");
  auto empty = parse_front_request("");
  EXPECT_EQ(empty.method, "");
  EXPECT_EQ(empty.target, "");
  // A run of tabs separates the method from the target just as one space does.
  auto tabs = parse_front_request("POST\t\t/api/mesh/update?x=1 HTTP/1.1");
  EXPECT_EQ(tabs.method, "POST");
  EXPECT_EQ(tabs.path, "/api/mesh/update");
}

TEST(FrontRequest, QueryHelpers) {
  EXPECT_EQ(query_offset("offset=abc"), std::nullopt);
  // A value that does not parse is passed over and the search goes on, so the later 7 is found.
  EXPECT_EQ(query_offset("offset=abc&offset=7"), 7u);
  EXPECT_EQ(query_offset("offset= 9 "), 9u);
  EXPECT_EQ(query_offset("offset=-1"), std::nullopt);
  // This is one more than a 64-bit unsigned number can hold. It must be refused, as wrapping round
  // would turn it into offset 0.
  EXPECT_EQ(query_offset("offset=18446744073709551616"), std::nullopt);
  EXPECT_EQ(query_offset("offset=18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(query_offset("Offset=3"), std::nullopt);
  EXPECT_EQ(query_offset("offset"), std::nullopt);
  EXPECT_EQ(query_length("length=10&offset=1"), 10u);
  EXPECT_EQ(query_platform("Platform=linux-x64"), std::nullopt);
  // An empty value is skipped like a bad number, and the value found is handed back without
  // percent decoding.
  EXPECT_EQ(query_platform("platform=&platform=win%2Dx64"), "win%2Dx64");
  EXPECT_EQ(query_platform("platform=a=b"), "a=b");
}

TEST(FrontRequest, HeadRewriteDropsClientLines) {
  // X-Forwarded-Forward shares a long prefix with the dropped header. It has to survive, which
  // shows that whole names are compared, in any case of letters.
  std::string bytes =
      "GET /ui HTTP/1.1\r\nHost: h\r\nconnection: keep-alive\r\nX-FORWARDED-FOR: 6.6.6.6\r\nX-Forwarded-Forward: y\r\n"
      "Accept: */*\r\n\r\nBODY";
  auto end = head_end(bytes);
  ASSERT_TRUE(end);
  // The front's own two lines go after the kept ones and before the blank line. The bytes already
  // received past the head follow unchanged.
  EXPECT_EQ(rewrite_head_for_engine(bytes, *end, "10.0.0.9"),
            "GET /ui HTTP/1.1\r\nHost: h\r\nX-Forwarded-Forward: y\r\nAccept: */*\r\nX-Forwarded-For: 10.0.0.9\r\nConnection: close\r\n\r\nBODY");
  std::string bare = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(rewrite_head_for_engine(bare, *head_end(bare), "::1"),
            "GET / HTTP/1.0\r\nX-Forwarded-For: ::1\r\nConnection: close\r\n\r\n");
  // Without the blank line the head is still incomplete, so there is no index to rewrite at.
  EXPECT_FALSE(head_end("GET / HTTP/1.1\r\nHost: x\r\n"));
}

// Pull paths become the request id PullPayload would get: decoded, the
// mesh as its "@" suffix unless it is the default one, and nothing for
// whatever would ask something else or does not parse.
TEST(FrontRequest, PullPathsBecomePullRequestIds) {
  struct Case {
    const char* target;
    std::optional<std::string> id;
  };
  // A chunk id has the fixed order file, offset, length, whatever the order in the query, and
  // numbers are written afresh without a plus. Escapes such as %2F, %3A and %40 are refused
  // because they decode to "/", ":" and "@", which would change what the id means.
  const Case cases[] = {
      {"/api/mesh/pull-manifest/c1?mesh=default", "c1:manifest"},
      {"/api/mesh/pull-manifest/c1", "c1:manifest"},
      {"/api/mesh/pull-manifest/c1?mesh=DEFAULT", "c1:manifest"},
      {"/api/mesh/pull-manifest/c%201?mesh=w%C3%B6rk", "c 1:manifest@w\xC3\xB6rk"},
      {"/api/mesh/pull-chunk/c1?mesh=work&file=0&offset=4194304&length=+4194304", "c1:chunk:0:4194304:4194304@work"},
      {"/api/mesh/pull-chunk/c1?file=2&length=9&offset=7", "c1:chunk:2:7:9"},
      {"/api/mesh/pull-chunk/c1?mesh=default&file=0&offset=0", std::nullopt},
      {"/api/mesh/pull-chunk/c1?file=0&offset=x&length=1", std::nullopt},
      {"/api/mesh/pull-manifest/c1%2", std::nullopt},
      {"/api/mesh/pull-manifest/c1%zz", std::nullopt},
      {"/api/mesh/pull-manifest/", std::nullopt},
      {"/api/mesh/pull-manifest/..", std::nullopt},
      {"/api/mesh/pull-manifest/a%2Fb", std::nullopt},
      {"/api/mesh/pull-manifest/__binary__%3Aquillfern", std::nullopt},
      {"/api/mesh/pull-manifest/c1%40work", std::nullopt},
      {"/api/mesh/pull-manifest/c1:chunk:0:0:1", std::nullopt},
      {"/api/mesh/pull-manifest/c1?mesh=a%40b", std::nullopt},
      {"/api/mesh/pull-manifest/c1?mesh=..", std::nullopt},
      {"/api/mesh/pull/c1?mesh=default", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string head = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(pull_request_id(parse_front_request(head)), c.id) << c.target;
  }
}

TEST(EnginePort, DashboardPortText) {
  // Surrounding blanks and a plus are accepted. The second argument is a port that must not be
  // chosen, so the text "5288" is refused beside it; 70000 is above the highest port, 65535.
  EXPECT_EQ(parse_dashboard_port(" 6000 \n", 5288), 6000);
  EXPECT_EQ(parse_dashboard_port("+6000", 5288), 6000);
  EXPECT_EQ(parse_dashboard_port("80", 5288), std::nullopt);
  EXPECT_EQ(parse_dashboard_port("5288", 5288), std::nullopt);
  EXPECT_EQ(parse_dashboard_port("70000", 5288), std::nullopt);
  EXPECT_EQ(parse_dashboard_port("abc", 5288), std::nullopt);
  EXPECT_EQ(parse_dashboard_port("", 5288), std::nullopt);
  EXPECT_EQ(parse_dashboard_port("-", 5288), std::nullopt);
  EXPECT_EQ(fallback_engine_port(5287), 5286);
  EXPECT_EQ(fallback_engine_port(5288), 5287);
}

}  // namespace
}  // namespace qf::front
