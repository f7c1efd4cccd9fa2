/*
 * Drives one running server over a single connection through copy, paste, notify and status
 * requests, with each later answer depending on the clip the first request stored.
 */
#include <gtest/gtest.h>

#include "daemon/ipc_server/vault_hooks.hpp"
#include "unit/ipc_server/harness.hpp"

namespace qf {
namespace {

using testing::RawConn;
using testing::RunningServer;
using testing::TempDir;

// Copy, Paste, NotifyClip and Status against the real vault.
TEST(IpcVault, CopyThenPasteThroughTheDaemon) {
  // Declared before the server, so it is destroyed after it.
  TempDir dir;
  auto sock = dir.path / "daemon.sock";
  setenv("QUILLFERN_IPC_SOCKET", sock.c_str(), 1);
  setenv("QUILLFERN_CONFIG_DIR", (dir.path / "cfg").c_str(), 1);
  RunningServer server;
  // Set before start, so the first request already finds the vault hooks in place.
  server.ctx->config_dir = dir.path / "cfg";
  server.ctx->clips = vault_clip_hooks();
  ASSERT_TRUE(server.start(ipc_server_paths()).ok());

  RawConn c(sock);
  // Inside the raw string \n is a JSON escape, so only the separate "\n" ends the request line.
  ASSERT_TRUE(c.send(R"({"type":"Copy","payload":{"text":"hello \"vault\"\n","mime":"text/plain"}})"
                     "\n"));
  std::string copied = c.line();
  ASSERT_EQ(copied.rfind(R"({"type":"CopySuccess","payload":{"clip_id":")", 0), 0u) << copied;
  // The size counts decoded text: hello, a space, "vault" with its two quotes and the line feed
  // make 5 + 1 + 7 + 1 = 14.
  EXPECT_NE(copied.find(R"(","bytes":14}})"), std::string::npos) << copied;
  // The prefix matched above is 44 characters long, so the id runs from there to the next quote.
  std::string id = copied.substr(44, copied.find('"', 44) - 44);

  // With one clip stored, null and "1" both find it and "2" is out of range. NotifyClip accepts
  // the first six characters of the id and echoes them as sent.
  struct Step {
    std::string send, answer;
  } steps[] = {
      {R"({"type":"Paste","payload":{"target":null}})",
       R"({"type":"PasteSuccess","payload":{"text":"hello \"vault\"\n","mime":"text/plain"}})"},
      {R"({"type":"Paste","payload":{"target":"2"}})",
       R"({"type":"Error","payload":{"message":"Clipboard vault is empty or requested clip not found"}})"},
      {R"({"type":"NotifyClip","payload":{"clip_id":")" + id.substr(0, 6) + R"(","mesh":"default"}})",
       R"({"type":"CopySuccess","payload":{"clip_id":")" + id.substr(0, 6) + R"(","bytes":14}})"},
      {R"({"type":"Paste","payload":{"target":"1"}})",
       R"({"type":"PasteSuccess","payload":{"text":"hello \"vault\"\n","mime":"text/plain"}})"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(c.send(s.send + "\n"));
    EXPECT_EQ(c.line(), s.answer) << s.send;
  }
  // A mesh name that cannot name a vault is an error, not a store elsewhere.
  ASSERT_TRUE(c.send(R"({"type":"Copy","payload":{"text":"x","mime":"text/plain","mesh":"../escape"}})"
                     "\n"));
  std::string refused = c.line();
  EXPECT_EQ(refused.rfind(R"({"type":"Error","payload":{"message":"Failed to save clip to vault: )", 0), 0u) << refused;

  ASSERT_TRUE(c.send("{\"type\":\"Status\"}\n"));
  std::string status = c.line();
  // Still one clip: neither NotifyClip nor the refused Copy added any.
  EXPECT_NE(status.find(R"("engine":"daemon","peers_count":0,"clips_count":1})"), std::string::npos) << status;
}

}  // namespace
}  // namespace qf
