// The fallback's request bodies and the lenient reading of its replies.
#include <gtest/gtest.h>

#include "core/pairing/pairing.hpp"

namespace qf::pairing {
namespace {

TEST(PairingFallback, RequestBytes) {
  // The raw bytes 01 02 become the padded Base64 text AQI=, and the quotes in the friendly name
  // come out escaped. The pin field is written as 0 although the call is given no PIN. Comparing
  // the whole text also fixes the order of the keys.
  EXPECT_EQ(mesh_pair_request_body("desk-me-lynx", "QuillFern linux (desk-me-lynx)|host=10.0.0.5|mesh=\"w\"", "\x01\x02"),
            R"({"candidate_node_id":"desk-me-lynx","friendly_name":"QuillFern linux (desk-me-lynx)|host=10.0.0.5|mesh=\"w\"","pin":0,"platform":"linux-x64","version":"0.13.0","cpace_share":"AQI="})");
  // Three 0xff bytes encode to ////, which ties the body to the standard Base64 alphabet; the
  // URL-safe one would give ____ instead.
  EXPECT_EQ(mesh_pair_confirm_body("session-ab", std::string(3, '\xff'), "\x05\x06"),
            R"({"session_token":"session-ab","cpace_tag":"////","sealed_fingerprint":"BQY="})");
  EXPECT_EQ(mesh_pair_request_text("10.0.0.2", 5288, "{}"),
            "POST /api/mesh/pair HTTP/1.1\r\nHost: 10.0.0.2:5288\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(PairingFallback, ReplyReading) {
  // This text is 167 bytes long, a7 in hex, and the chunked case below states that size, so an
  // edit here must change it there too.
  const std::string hello =
      R"({"accepted":true,"host_node_id":"h-1","host_friendly_name":"n","session_token":"s","cpace_share":"AQI=",)"
      R"("platform":" android ","version":" 2.0 ","mesh_key_hex":"ffff"})";
  // A refusal is still a reply that was read, so the two flags differ for accepted:false and for
  // the string "true", which is no JSON boolean. A wrong status, a cut status line or a body that
  // is no JSON object gives no value at all.
  struct Case {
    std::string reply;
    bool read, accepted;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n" + hello, true, true},
      {"HTTP/1.0 200 OK\r\n\r\n" + hello, true, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na7\r\n" + hello + "\r\n0\r\n\r\n", true, true},
      {"HTTP/1.1 201 Created\r\n\r\n" + hello, false, false},
      {"HTTP/1.1 20", false, false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"accepted\":\"true\"}", true, false},
      {"HTTP/1.1 200 OK\r\n\r\n[1]", false, false},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", false, false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"accepted\":false}", true, false},
  };
  for (const auto& c : cases) {
    auto got = parse_mesh_pair_reply(c.reply);
    ASSERT_EQ(got.has_value(), c.read) << c.reply;
    if (got) {
      EXPECT_EQ(got->accepted, c.accepted) << c.reply;
    }
  }
  auto got = parse_mesh_pair_reply("HTTP/1.1 200 OK\r\n\r\n" + hello);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host_node_id, "h-1");
  EXPECT_EQ(got->host_friendly_name, "n");
  EXPECT_EQ(got->session_token, "s");
  EXPECT_EQ(got->share, "\x01\x02");
  // The blanks survive here: the reader hands platform and version over as they were sent.
  EXPECT_EQ(got->platform, " android ");
  EXPECT_EQ(got->version, " 2.0 ");
  // Base64 that does not decode gives no share; absent texts are empty.
  auto bare = parse_mesh_pair_reply("HTTP/1.1 200 OK\r\n\r\n{\"accepted\":true,\"cpace_share\":\"AQI\"}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->share, "");
  EXPECT_EQ(bare->host_node_id, "");

  auto ack = parse_mesh_pair_confirm_reply(
      "HTTP/1.1 200 OK\r\n\r\n{\"success\":true,\"cpace_tag\":\"AQI=\",\"sealed_mesh_key\":\"AwQ=\",\"sealed_fingerprint\":"
      "\"BQY=\",\"mesh\":\" Team \"}");
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->success);
  EXPECT_EQ(ack->tag, "\x01\x02");
  EXPECT_EQ(ack->sealed_mesh_key, "\x03\x04");
  EXPECT_EQ(ack->sealed_fingerprint, "\x05\x06");
  EXPECT_EQ(ack->mesh, " Team ");
  // A refusal comes back as a value with its error text, so a caller has to look at success and
  // not only at whether there is a reply.
  auto refused = parse_mesh_pair_confirm_reply("HTTP/1.1 200 OK\r\n\r\n{\"success\":false,\"error_message\":\"PIN mismatch\"}");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->error_message, "PIN mismatch");
  EXPECT_EQ(refused->sealed_fingerprint, "");
}

}  // namespace
}  // namespace qf::pairing
