/*
 * Drives a running IPC server over its Unix socket and compares the answer lines literally. The
 * vault behind it is replaced by hooks that return canned results chosen by mesh name or clip
 * reference, and three of them note their call in a log that the server's side fills and the test
 * reads under one mutex. Requests thus show two things: what the client is told and what the
 * server asked of the vault. The watch test goes the other way, publishing clip events in the
 * process and reading what the filter lets through to the socket.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/hooks/watch_stream.hpp"
#include "unit/ipc_server/harness.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RunningServer;
using testing::TempDir;
namespace fs = std::filesystem;

// Sets just the id and size, the two fields these tests see again in answers or log lines; the
// rest keep their defaults.
IpcStoredClip clip(std::string id, uint64_t size) {
  IpcStoredClip c;
  c.clip_id = std::move(id);
  c.payload_size_bytes = size;
  return c;
}

// A server whose vault and intake are recording fakes.
class IpcHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    sock = dir.path / "daemon.sock";
    // Has to come before ipc_server_paths() below, so that the server binds to the same socket the
    // clients connect to.
    setenv("QUILLFERN_IPC_SOCKET", sock.c_str(), 1);
    cfg = dir.path / "cfg";
    fs::create_directories(cfg);
    std::ofstream(cfg / "meshes.json")
        << R"({"active_mesh":"home","meshes":[{"name":"home","mesh_id":"m1","created_at_ms":1},{"name":"work","mesh_id":"m2","created_at_ms":2}]})";
    server.ctx->config_dir = cfg;
    auto& h = server.ctx->clips;
    h.store_text = [this](const std::string& mesh, const std::string& text, const std::string& mime) -> Result<IpcStoredClip> {
      std::lock_guard lock(mu);
      // Noted before the failure branch, so a store that fails is still visible in the log.
      log.push_back("store " + mesh + " " + text + " " + mime);
      if (mesh == "broken") return Error("Failed to create vault base directory: denied");
      return clip("id-" + mesh, text.size());
    };
    // The result has three outcomes the server must tell apart: a clip, an empty optional for "not
    // found", and an error for a vault that cannot be read. No reference means the newest clip.
    // "abc" yields the id "abcdef", so a test can see which of the two ids is used where.
    h.resolve = [this](const std::string& mesh,
                       const std::optional<std::string>& ref) -> Result<std::optional<IpcStoredClip>> {
      std::lock_guard lock(mu);
      log.push_back("resolve " + mesh + " " + ref.value_or("<newest>"));
      if (ref == "abc") return std::optional<IpcStoredClip>(clip("abcdef", 42));
      if (ref == "unreadable") return Error("index too large");
      if (!ref || *ref == "1" || *ref == "2" || *ref == "3") return std::optional<IpcStoredClip>(clip(ref.value_or("new"), 1));
      return std::optional<IpcStoredClip>{};
    };
    // Keyed by clip id: "1" gives bytes that are not valid UTF-8 and no type, "2" has no payload,
    // "3" fails to decrypt, and others get an HTML payload with a second entry in its type list.
    h.load_payload = [](const std::string&, const IpcStoredClip& c) -> Result<std::optional<IpcClipPayload>> {
      if (c.clip_id == "1") return std::optional<IpcClipPayload>(IpcClipPayload{{}, "bad \xff bytes"});
      if (c.clip_id == "2") return std::optional<IpcClipPayload>{};
      if (c.clip_id == "3") return Error("aead::Error");
      return std::optional<IpcClipPayload>(IpcClipPayload{{"text/html", "x-qf-plain-b64:aGk="}, "<b>hi</b>"});
    };
    h.apply_clip_hooks = [this](const IpcStoredClip& c, const std::string& mesh,
                                const std::optional<HookDisposition>& d) -> rt::Task<void> {
      std::lock_guard lock(mu);
      log.push_back("hooks " + c.clip_id + " " + mesh + " " + (d ? std::string(disposition_word(*d)) : "none"));
      co_return;
    };
    h.count_clips = [](const std::string& mesh) -> Result<uint64_t> { return mesh == "home" ? 7 : 0; };
    // Started last, once the hooks are in place, because the server runs on its own runtime and
    // may call them from then on.
    ASSERT_TRUE(server.start(ipc_server_paths()).ok());
  }
  // Waits up to about 1 s for the wanted number of entries, since hooks may run after the answer
  // was sent. The lock is released before each sleep, or the hooks could not add anything.
  std::vector<std::string> logged(size_t want) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu);
        if (log.size() >= want) return log;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    return log;
  }
  TempDir dir;
  fs::path sock, cfg;
  RunningServer server;
  std::mutex mu;
  std::vector<std::string> log;
};

TEST_F(IpcHandlers, CopyNotifyAndStatus) {
  RawConn c(sock);
  struct Step {
    std::string send, answer;
  } steps[] = {
      // A blank mesh means the active one; skip_local_clipboard without a word hands skip on.
      {R"({"type":"Copy","payload":{"text":"hi","mime":"text/plain","mesh":"  ","skip_local_clipboard":true}})",
       R"({"type":"CopySuccess","payload":{"clip_id":"id-home","bytes":2}})"},
      // A mesh whose vault cannot be prepared is an error, not a store elsewhere.
      {R"({"type":"Copy","payload":{"text":"x","mime":"text/plain","mesh":"broken"}})",
       R"({"type":"Error","payload":{"message":"Failed to save clip to vault: Failed to create vault base directory: denied"}})"},
      {R"({"type":"NotifyClip","payload":{"clip_id":"abc","mesh":"work","disposition":"Swallow"}})",
       R"({"type":"CopySuccess","payload":{"clip_id":"abc","bytes":42}})"},
      {R"({"type":"NotifyClip","payload":{"clip_id":"zzz"}})",
       R"({"type":"Error","payload":{"message":"Clip 'zzz' not found in vault [home]"}})"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(c.send(s.send + "\n"));
    EXPECT_EQ(c.line(), s.answer) << s.send;
  }
  // Six entries: two from the first Copy, one from the failed store, two from the found NotifyClip
  // and one from the lookup of "zzz". The failed store and the missing clip must lead to no hooks
  // entry. For "abc" the answer repeats the id as sent, while the hooks get the resolved "abcdef".
  auto log = logged(6);
  EXPECT_EQ(log, (std::vector<std::string>{"store home hi text/plain", "hooks id-home home skip",
                                           "store broken x text/plain", "resolve work abc", "hooks abcdef work swallow",
                                           "resolve home zzz"}));

  struct PasteCase {
    // Raw JSON put into the request as it stands, so null is bare and strings bring their own
    // quotes.
    const char* target;
    std::string answer;
  } pastes[] = {
      {"null", R"({"type":"PasteSuccess","payload":{"text":"<b>hi</b>","mime":"text/html"}})"},
      {"\"1\"", "{\"type\":\"PasteSuccess\",\"payload\":{\"text\":\"bad \xef\xbf\xbd bytes\",\"mime\":\"text/plain\"}}"},
      {"\"2\"", R"({"type":"Error","payload":{"message":"Clip blob not found"}})"},
      {"\"3\"", R"({"type":"Error","payload":{"message":"Decryption failed: aead::Error"}})"},
      {"\"9\"", R"({"type":"Error","payload":{"message":"Clipboard vault is empty or requested clip not found"}})"},
      {"\"unreadable\"", R"({"type":"Error","payload":{"message":"Vault read error: index too large"}})"},
  };
  for (const auto& p : pastes) {
    ASSERT_TRUE(c.send(std::string(R"({"type":"Paste","payload":{"target":)") + p.target + "}}\n"));
    EXPECT_EQ(c.line(), p.answer) << p.target;
  }

  ASSERT_TRUE(c.send("{\"type\":\"Status\"}\n"));
  std::string status = c.line();
  // The search starts at the engine field, which leaves the node id out of the comparison. The 7
  // is the count for "home", the active mesh.
  EXPECT_NE(status.find(R"("engine":"daemon","peers_count":0,"clips_count":7})"), std::string::npos) << status;
}

TEST_F(IpcHandlers, WatchStreamsFilteredEvents) {
  RawConn w(sock);
  // Both requests go out in one write, so the server may already hold the Ping when it handles the
  // Watch. The mesh is given in capitals, is echoed that way, and must still match events from
  // "work".
  ASSERT_TRUE(w.send(R"({"type":"Watch","payload":{"mesh":"WORK","prefixes":["todo:"],"strip_prefix":true,"disposition":"skip"}})"
                     "\n{\"type\":\"Ping\"}\n"));
  EXPECT_EQ(w.line(), R"({"type":"WatchSubscribed","payload":{"mesh":"WORK","disposition":"skip"}})");
  {
    auto& subs = watch_subscriptions();
    std::lock_guard lock(subs.mu);
    ASSERT_EQ(subs.list.size(), 1u);
    EXPECT_EQ(subs.list[0].disposition, HookDisposition::kSkip);
  }
  auto event = [](std::string mesh, std::string text) {
    WatchClipEvent e;
    e.clip_id = "c";
    e.mesh = std::move(mesh);
    e.mime = "text/plain";
    e.origin = "local";
    e.disposition = "keep";
    e.text = std::move(text);
    e.timestamp_ms = 5;
    return e;
  };
  // The subscription answer can arrive before the event receiver exists, and an event published
  // with no receiver would not reach this client.
  for (int i = 0; i < 50 && clip_event_channel().receiver_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  clip_event_channel().publish(event("home", "todo: not this mesh"));
  clip_event_channel().publish(event("work", "no prefix"));
  clip_event_channel().publish(event("work", "todo: buy milk"));
  EXPECT_EQ(w.line(),
            R"({"clip_id":"c","mesh":"work","mime":"text/plain","origin":"local","disposition":"keep","matched_prefix":"todo:","text":"todo: buy milk","stripped_text":"buy milk","timestamp_ms":5})");
  // The Ping after Watch is never answered; closing ends the subscription.
  close(w.fd);
  // Keeps the destructor from closing the same descriptor number a second time.
  w.fd = -1;
  clip_event_channel().publish(event("work", "todo: wake the writer"));
  bool gone = false;
  // The server notices the closed connection in its own time, so the list is checked for up to
  // about 1 s.
  for (int i = 0; i < 100 && !gone; ++i) {
    {
      auto& subs = watch_subscriptions();
      std::lock_guard lock(subs.mu);
      gone = subs.list.empty();
    }
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qf
