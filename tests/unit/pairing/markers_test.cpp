/*
 * Checks how a key and a mesh name are picked out of marker fields in free text, and how the
 * pairing request that carries a numeric PIN is written and its reply read. The marker tests are
 * tables: several texts go in, and the first usable field in argument order is the answer. The
 * reply tests feed whole HTTP responses to the parser and expect a value only for an accepted
 * pairing, with mesh, platform and version already tidied. No test opens a connection or shares
 * changing state.
 */
#include <gtest/gtest.h>

#include "core/config/peer_ids.hpp"
#include "core/pairing/pairing.hpp"

namespace qf::pairing {
namespace {

const std::string k64(64, 'f');

TEST(PairingMarkers, KeyFields) {
  struct Case {
    std::string first, second;
    std::optional<std::string> want;
  };
  // Fields are split at | and tried from left to right, the second text only after the first has
  // given nothing. A field with the wrong length does not end the search: key:short is passed over
  // and the 64 characters in the second text are taken.
  const std::vector<Case> cases = {
      {"key:" + k64 + "|mesh:default", "", k64},
      {"nothing here", "session-" + k64, k64},
      {"key: " + k64 + " \t", "", k64},                      // white space trimmed
      {"key:" + std::string(63, 'a'), "", std::nullopt},     // 63
      {"key:" + std::string(65, 'a'), "", std::nullopt},     // 65
      {"KEY:" + k64, "", std::nullopt},                      // the marker is case-sensitive
      {"x|session-" + k64 + "|key:" + std::string(64, '1'), "", k64},  // first field wins
      {"key:short", "key:" + std::string(64, '2'), std::string(64, '2')},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_pairing_key_from_token(c.first, c.second), c.want) << c.first;
}

TEST(PairingMarkers, MeshFields) {
  struct Case {
    std::string a, b, c;
    std::optional<std::string> want;
  };
  // Names come back trimmed and in lower case, beyond ASCII too: CAFÉ gives café. Either : or =
  // may follow the marker, but one of them must, so meshy:x and a lone mesh yield nothing. A blank
  // value sends the search on to the next text.
  const std::vector<Case> cases = {
      {"key:x|mesh:Work", "", "", "work"},
      {"mesh:", "session-x|mesh= Team ", "", "team"},   // a bare marker is skipped
      {"MESH:x", "", "", std::nullopt},                  // upper-case marker: no match
      {"", "", "QuillFern h Daemon|mesh=CAFÉ|platform=linux-x64", "café"},
      {"meshy:x", "mesh", "", std::nullopt},
      {"mesh=  ", "", "mesh:third", "third"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_pairing_mesh_from_token(c.a, c.b, c.c), c.want) << c.a << c.b << c.c;
}

TEST(PairingFallback, RequestBytes) {
  // The PIN goes out as a JSON number without quotes.
  EXPECT_EQ(mesh_pair_request_body("desk-me-lynx", "QuillFern linux (desk-me-lynx)|host=10.0.0.5|mesh=\"w\"", 12345),
            R"({"candidate_node_id":"desk-me-lynx","friendly_name":"QuillFern linux (desk-me-lynx)|host=10.0.0.5|mesh=\"w\"","pin":12345,"platform":"linux-x64","version":"0.13.0"})");
  EXPECT_EQ(mesh_pair_request_text("10.0.0.2", 5288, "{}"),
            "POST /api/mesh/pair HTTP/1.1\r\nHost: 10.0.0.2:5288\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(PairingFallback, ReplyReading) {
  const std::string ok = R"({"accepted":true,"host_node_id":"h-1","mesh_key_hex":")" + k64 +
                         R"(","mesh":" Team ","platform":" android ","version":" 2.0 "})";
  struct Case {
    std::string reply;
    bool accepted;
  };
  // A refusal and an unreadable reply look the same to the caller here: both give no value.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n" + ok, true},
      {"HTTP/1.0 200 OK\r\n\r\n" + ok, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7a\r\n" + ok + "\r\n0\r\n\r\n", true},
      {"HTTP/1.1 201 Created\r\n\r\n" + ok, false},
      {"HTTP/1.1 20", false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"accepted\":\"true\"}", false},
      {"HTTP/1.1 200 OK\r\n\r\n[1]", false},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"accepted\":false}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mesh_pair_reply(c.reply, "10.0.0.2", 5288).has_value(), c.accepted) << c.reply;

  auto got = parse_mesh_pair_reply("HTTP/1.1 200 OK\r\n\r\n" + ok, "10.0.0.2", 5288);
  ASSERT_TRUE(got);
  // Host and port are not in the reply; they are the address the caller passed in.
  EXPECT_EQ(got->host, "10.0.0.2");
  EXPECT_EQ(got->port, 5288);
  EXPECT_EQ(got->host_node_id, "h-1");
  EXPECT_EQ(got->mesh_key_hex, k64);
  EXPECT_EQ(got->mesh, "team");
  EXPECT_EQ(got->platform, "android");
  EXPECT_EQ(got->version, "2.0");

  // Defaults: no id, blank platform, a 64-byte key that begins with a blank
  // (only the length counts), a 66-byte one dropped.
  auto bare = parse_mesh_pair_reply(
      "HTTP/1.1 200 OK\r\n\r\n{\"accepted\":true,\"platform\":\"  \",\"mesh_key_hex\":\" " + std::string(63, 'e') + "\"}",
      "h", 1);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host_node_id, "node-desktop");
  // With a blank platform the value is worked out from the node id, which is itself the default
  // here.
  EXPECT_EQ(bare->platform, normalize_platform("node-desktop"));
  EXPECT_EQ(bare->mesh_key_hex, " " + std::string(63, 'e'));
  EXPECT_EQ(bare->version, "");
  EXPECT_FALSE(bare->mesh);
  auto long_key = parse_mesh_pair_reply(
      "HTTP/1.1 200 OK\r\n\r\n{\"accepted\":true,\"mesh_key_hex\":\"" + std::string(66, 'a') + "\"}", "h", 1);
  // A key of the wrong length costs only the key, not the pairing.
  ASSERT_TRUE(long_key);
  EXPECT_FALSE(long_key->mesh_key_hex);
}

}  // namespace
}  // namespace qf::pairing
