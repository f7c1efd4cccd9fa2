/*
 * Runs the status and version commands and compares what they print, as text lines or parsed JSON.
 * Without a daemon the report comes from the local vault. For the online cases a thread plays the
 * daemon: it is started on a socket in the test's directory, the command connects through the path
 * in the environment, and the thread is joined before the output is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "cli/clip_commands/commands.hpp"
#include "core/base/json.hpp"
#include "core/base/clock.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/transfer_state.hpp"
#include "core/vault/references.hpp"
#include "core/vault/store.hpp"
#include "fixture.hpp"

namespace qf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ClipCommandTest;

// Splits "a\nb\n" into two entries, with no empty one at the end. The text has to end in a
// newline, because the step to the next line relies on finding one.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A daemon stand-in on the socket: answers one request line with `reply`.
std::thread serve_one_reply(const std::string& path, std::string reply) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to fit into sun_path, which is a short fixed array; keeping the socket directly
  // under the test's root helps with that.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Binding and listening happen before the thread starts, so a command that connects at once is
  // queued instead of refused.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  // The reply is captured by value because this function has returned by the time the thread uses
  // it. The thread waits in accept, so joining it returns only after some client has connected.
  return std::thread([fd, reply] {
    int c = ::accept(fd, nullptr, nullptr);
    char ch;
    // Reads byte by byte up to the newline that ends the request; the end of the stream or an
    // error stops it too.
    while (::read(c, &ch, 1) == 1 && ch != '\n') {
    }
    std::string line = reply + "\n";
    (void)::write(c, line.data(), line.size());
    ::close(c);
    ::close(fd);
  });
}

class StatusCommand : public ClipCommandTest {};

TEST_F(StatusCommand, OfflineTextReport) {
  auto paths = vault_paths();
  ASSERT_TRUE(vault::store_clip_in_vault(paths, "a", "text/plain", false, std::nullopt, {}).ok());
  ASSERT_TRUE(vault::store_clip_in_vault(paths, "b", "text/plain", true, std::nullopt, {}).ok());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(run_status_command(cli::Status{}, ctx_)).ok());
  auto lines = lines_of(::testing::internal::GetCapturedStdout());
  // Eight lines is the report without transfers; an active transfer adds two more, as a later test
  // shows.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "QuillFern Peer Status:");
  EXPECT_EQ(lines[1], "  Active Mesh:      default");
  EXPECT_THAT(lines[2], StartsWith("  Peer ID:          "));
  EXPECT_EQ(lines[3], "  Engine Status:    Direct Encrypted Vault (daemon offline)");
  EXPECT_EQ(lines[4], "  Mesh Security:    ChaCha20-Poly1305 (mesh key)");
  EXPECT_EQ(lines[5], "  Known Mesh Peers: 0");
  EXPECT_EQ(lines[6], "  Stored Clips:     2 total (1 pinned)");
  EXPECT_EQ(lines[7], "  Vault Directory:  " + paths.base_dir.string());
}

TEST_F(StatusCommand, JsonKeysAndALivePin) {
  cli::Status o;
  o.json = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(run_status_command(o, ctx_)).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  auto j = json::parse_strict(out);
  ASSERT_TRUE(j.ok());
  // The key list is compared exactly and in sorted order, so adding or renaming a field in the
  // JSON report means changing this list as well.
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "active_transfers", "engine", "known_peers", "mesh", "mesh_security", "node_id", "pairing_pin",
                      "pairing_qr_svg", "pairing_remaining_secs", "pairing_timeout_mins", "pairing_ttl_ms",
                      "pairing_uri", "pairing_url", "peer_id", "protocol_uri", "status", "vault_clips", "vault_path",
                      "vault_pinned"}));
  EXPECT_EQ((*j)["status"], "offline_vault");
  EXPECT_EQ((*j)["mesh_security"], "ChaCha20Poly1305");
  const std::string pin = (*j)["pairing_pin"];
  EXPECT_EQ(pin.size(), 6u);
  EXPECT_EQ((*j)["node_id"], (*j)["peer_id"]);
  EXPECT_EQ((*j)["pairing_uri"], (*j)["pairing_url"]);
  // The PIN changes from test to test, so the link is checked against the one read from the same
  // report.
  EXPECT_THAT(std::string((*j)["protocol_uri"]), HasSubstr("&pin=" + pin + "&addr=http://"));

  // A second run keeps the live PIN; --new-pin replaces it.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(run_status_command(o, ctx_)).ok());
  EXPECT_EQ((*json::parse_strict(::testing::internal::GetCapturedStdout()))["pairing_pin"], pin);
  o.new_pin = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(run_status_command(o, ctx_)).ok());
  auto third = json::parse_strict(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(third.ok());
  // Only the length is checked here, so the test would not fail if a new PIN happened to equal the
  // old one.
  EXPECT_EQ(std::string((*third)["pairing_pin"]).size(), 6u);
}

TEST_F(StatusCommand, OnlineReportTakesTheDaemonsEngineAndNodeId) {
  const std::string sock = (root_ / "d.sock").string();
  ::setenv("QUILLFERN_IPC_SOCKET", sock.c_str(), 1);
  // The reply claims 9 clips while the report below shows 0: name and engine come from the daemon,
  // but the clip counts are those of the local vault.
  auto server = serve_one_reply(
      sock, R"({"type":"Status","payload":{"node_id":"deskhost-ann-otter","engine":"daemon","peers_count":3,"clips_count":9}})");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(run_status_command(cli::Status{}, ctx_)).ok());
  server.join();
  auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "  Peer ID:          deskhost-ann-otter");
  EXPECT_EQ(lines[3], "  Engine Status:    Active (daemon)");
  EXPECT_EQ(lines[6], "  Stored Clips:     0 total (0 pinned)");
}

// What a daemon answers and what a peer's transfer is named are shown, never
// obeyed: control characters reach the terminal as U+FFFD.
TEST_F(StatusCommand, TextReportCarriesNoControlSequences) {
  const std::string sock = (root_ / "d.sock").string();
  ::setenv("QUILLFERN_IPC_SOCKET", sock.c_str(), 1);
  auto server = serve_one_reply(
      sock,
      R"({"type":"Status","payload":{"node_id":"desk\u001b]0;owned\u0007","engine":"d\u009b2J","peers_count":0,"clips_count":0}})");
  ActiveTransferEntry t;
  t.clip_id = "c1";
  // This entry takes the other way in: it reaches the command through the state file in the config
  // directory, not through the daemon. With 0 of 10 bytes transferred it shows as 0.0%.
  t.file_name = "a\x1b[2Jb.txt";
  t.peer_id = "peer\x1b[31m";
  t.total_bytes = 10;
  t.started_at_ms = t.updated_at_ms = now_ms();
  ASSERT_TRUE(write_transfer_state(ctx_.config_dir, {t}).ok());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(run_status_command(cli::Status{}, ctx_)).ok());
  server.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 10u) << out;
  EXPECT_EQ(lines[2], "  Peer ID:          desk\uFFFD]0;owned\uFFFD");
  // Only the control character itself is replaced. The "2J" after it stays, as it is plain text
  // without its introducer.
  EXPECT_EQ(lines[3], "  Engine Status:    Active (d\uFFFD2J)");
  EXPECT_THAT(lines[9], StartsWith("    - Receiving a\uFFFD[2Jb.txt — 0.0% "));
  EXPECT_THAT(lines[9], ::testing::EndsWith(" (peer\uFFFD[31m)"));
  for (char c : out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << out;
  // U+009B is encoded as the bytes C2 9B, both above 0x20, so the loop over single bytes cannot
  // notice it and it needs a search of its own.
  EXPECT_EQ(out.find("\u009b"), std::string::npos);
}

TEST_F(StatusCommand, GenericDaemonNodeIdKeepsOwnPeerId) {
  const std::string sock = (root_ / "d.sock").string();
  ::setenv("QUILLFERN_IPC_SOCKET", sock.c_str(), 1);
  auto server = serve_one_reply(
      sock, R"({"type":"Status","payload":{"node_id":"localhost","engine":"daemon","peers_count":0,"clips_count":0}})");
  cli::Status o;
  o.json = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(run_status_command(o, ctx_)).ok());
  server.join();
  auto j = json::parse_strict(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["status"], "online");
  // The daemon counts as online, but a name like "localhost" does not identify a machine, so the
  // node's own id is reported instead.
  EXPECT_NE((*j)["node_id"], "localhost");
}

TEST_F(StatusCommand, CancelPrintsOnlyTheCancellationLine) {
  cli::Status o;
  o.cancel = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Cancelling replaces the report: stdout stays empty, and the line goes to stderr even when
  // there was nothing to cancel.
  ASSERT_TRUE(run(run_status_command(o, ctx_)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[QuillFern] Cancelled 0: active transfer(s) and cleaned up partial staging files.\n");
}

TEST_F(StatusCommand, VersionBanner) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(run_version_command(cli::Version{}, ctx_)).ok());
  auto lines = lines_of(::testing::internal::GetCapturedStdout());
  // The banner has four lines; the middle two are only counted, not compared.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "QuillFern v0.13.0");
  EXPECT_THAT(lines[3], StartsWith("Platform: linux "));
}

}  // namespace
}  // namespace qf
