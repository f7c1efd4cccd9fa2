/*
 * Checks small rules that need no vault: which lines of a file list count as URIs, and which
 * fields the status JSON writes or leaves out.
 */
#include <gtest/gtest.h>

#include "core/clip_format/file_uri_lines.hpp"
#include "cli/clip_commands/status_json.hpp"
#include "cli/clip_seams/clip_seams.hpp"

namespace qf {
namespace {

TEST(NextFileUriLine, SkipsOperationWordsCommentsAndBlankLines) {
  // Each call moves the view past what it consumed, so the loop ends when only "cut" is left. The
  // CR after the first URI and the spaces around the second are trimmed.
  std::string_view rest = "copy\nfile:///a\r\n\n# comment\n  file:///b  \ncut";
  std::vector<std::string> got;
  while (auto line = next_file_uri_line(rest)) got.push_back(*line);
  EXPECT_EQ(got, (std::vector<std::string>{"file:///a", "file:///b"}));
}

TEST(StatusJson, PeersLeaveOutEmptyPlatformAndVersionOnly) {
  std::map<std::string, PeerEntry> peers;
  peers["b-peer"] = PeerEntry{"b-peer", "10.0.0.2", 5288, "", true, 7, "", "", ""};
  // Only an empty platform or version is dropped; an empty host or fingerprint and port 0 are
  // still written. Peers come out sorted by id, not in insertion order.
  peers["a-peer"] = PeerEntry{"a-peer", "", 0, "fp", false, 0, "linux-x64", "0.13.0", ""};
  auto j = peers_to_json_values(peers);
  EXPECT_EQ(json::compact(j),
            R"({"a-peer":{"cert_fingerprint":"fp","host":"","is_trusted":false,"paired_at_ms":0,"peer_id":"a-peer",)"
            R"("platform":"linux-x64","port":0,"version":"0.13.0"},"b-peer":{"cert_fingerprint":"","host":"10.0.0.2",)"
            R"("is_trusted":true,"paired_at_ms":7,"peer_id":"b-peer","port":5288}})");
}

TEST(StatusJson, TransfersCarryEveryField) {
  ActiveTransferEntry t;
  t.clip_id = "c1";
  t.file_name = "a.bin";
  t.transferred_bytes = 5;
  t.total_bytes = 10;
  auto j = transfers_to_json_values({t});
  ASSERT_EQ(j.size(), 1u);
  // Fields never set above are written with their defaults.
  EXPECT_EQ(j[0].size(), 11u);
  EXPECT_EQ(j[0]["direction"], "receiving");
  EXPECT_EQ(j[0]["total_bytes"], 10u);
  EXPECT_EQ(j[0]["cancel_requested"], false);
}

}  // namespace
}  // namespace qf
