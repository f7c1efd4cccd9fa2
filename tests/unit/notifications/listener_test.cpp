// The notification action listener against python3-dbusmock's notification
// server on a private session bus, with an Xvfb for the clipboard. Signals
// from the mock stand for the user's clicks; other connections try to spoof
// them.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/bus_fixture.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "daemon/notifications/action_listener.hpp"
#include "daemon/server/peer_handoff.hpp"
#include "desktop/notify/bus_client.hpp"
#include "desktop/notify/id_table.hpp"
#include "unit/clipboard/displays.hpp"

namespace qf::notifications {
namespace {

using namespace std::chrono_literals;
using qf::testing::BusType;
using qf::testing::PrivateBus;
using qf::testing::TempDir;

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::string clipboard(const std::string& type = "") {
  ProcessSpec spec;
  spec.argv = {"xclip", "-selection", "clipboard", "-o"};
  if (!type.empty()) spec.argv.insert(spec.argv.end(), {"-t", type});
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = 5s;
  auto r = run_process(spec);
  return r.ok() && r->success() ? r->out : std::string();
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUILLFERN_CONFIG_DIR");
    ::unsetenv("QUILLFERN_IPC_SOCKET");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
    ASSERT_TRUE(x.ok());
    bus.spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-p",
               R"({"capabilities": "body actions inline-reply"})"});
    ASSERT_TRUE(bus.wait_for_name(notify::kNotificationsName));
    paths = *vault::prepare_vault_paths("default");
    auto built = rt::Runtime::build();
    ASSERT_TRUE(built);
    runtime = std::move(built).value();
    asio::co_spawn(runtime->executor(), run_notification_action_listener("node-self"), asio::detached);
    // Ready once a click on the marker has copied it. A copy, not a pin:
    // the clicks sent before the listener subscribed are lost, those after
    // it all act, and extra pins would each fan out and throw the tests'
    // counts off.
    store("marker", 1);
    ASSERT_TRUE(eventually([&] {
      emit("ActionInvoked", "us", "[<uint32 1>, <'copy'>]");
      return clipboard() == "marker";
    }));
  }

  std::string store(const std::string& text, uint32_t id, const std::string& mime = "text/plain") {
    auto e = vault::store_clip_in_vault(paths, text, mime, false, std::nullopt, {});
    EXPECT_TRUE(e.ok());
    notify::remember_notification_clip(id, {e->clip_id, "default", "laptop-ann-otter"});
    return e->clip_id;
  }
  // A signal sent by the notification server itself.
  void emit(const std::string& member, const std::string& signature, const std::string& args) {
    bus.gdbus("call", {"--dest", notify::kNotificationsName, "--object-path", notify::kNotificationsPath, "--method",
                       "org.freedesktop.DBus.Mock.EmitSignal", notify::kNotificationsInterface, member, signature, args});
  }
  bool pinned(const std::string& clip_id) {
    auto e = vault::find_vault_clip(paths, clip_id);
    return e.ok() && e->has_value() && (*e)->is_pinned;
  }
  bool exists(const std::string& clip_id) {
    auto e = vault::find_vault_clip(paths, clip_id);
    return e.ok() && e->has_value();
  }
  // Signals are handled in arrival order: once a later click on a fresh
  // marker has pinned it, every signal sent before was handled (or dropped).
  void settle() {
    const std::string later = store("later", ++next_marker_id);
    emit("ActionInvoked", "us", "[<uint32 " + std::to_string(next_marker_id) + ">, <'pin'>]");
    ASSERT_TRUE(eventually([&] { return pinned(later); }));
  }

  TempDir root;
  qf::testing::Xvfb x{300, 349};
  PrivateBus bus{BusType::kSession};
  vault::VaultPaths paths;
  std::unique_ptr<rt::Runtime> runtime;
  uint32_t next_marker_id = 1000;
};

TEST_F(ListenerTest, CopyPinReplyAndDeleteActOnTheNamedClip) {
  const std::string a = store("hello from the laptop", 11);
  store("a newer clip", 12);
  const uint64_t fan_outs = server::fan_out_call_count();
  const uint64_t notices = server::peer_update_notice_count();

  emit("ActionInvoked", "us", "[<uint32 11>, <'copy'>]");
  EXPECT_TRUE(eventually([] { return clipboard() == "hello from the laptop"; }));

  emit("ActionInvoked", "us", "[<uint32 11>, <'pin'>]");
  EXPECT_TRUE(eventually([&] { return pinned(a); }));
  EXPECT_TRUE(eventually([&] { return server::fan_out_call_count() == fan_outs + 1; }));

  emit("NotificationReplied", "us", "[<uint32 11>, <'   '>]");  // blank: nothing
  emit("NotificationReplied", "us", "[<uint32 11>, <'  hi  '>]");
  EXPECT_TRUE(eventually([&] {
    auto p = vault::load_clip_payload(paths, std::nullopt);
    return p.ok() && p->has_value() && vault::as_view((*p)->payload) == "hi";
  }));
  EXPECT_TRUE(eventually([&] { return server::fan_out_call_count() == fan_outs + 2; }));

  emit("ActionInvoked", "us", "[<uint32 11>, <'delete'>]");
  EXPECT_TRUE(eventually([&] { return !exists(a); }));
  EXPECT_TRUE(eventually([&] { return server::peer_update_notice_count() == notices + 1; }));
  // Gone already: no second notice.
  emit("ActionInvoked", "us", "[<uint32 11>, <'delete'>]");
  settle();  // pins a marker: one more fan-out
  EXPECT_EQ(server::peer_update_notice_count(), notices + 1);
  // The marker's pin is saved before its fan-out starts: wait for that one.
  EXPECT_TRUE(eventually([&] { return server::fan_out_call_count() == fan_outs + 3; }));
  EXPECT_EQ(server::fan_out_call_count(), fan_outs + 3);
}

TEST_F(ListenerTest, PngGoesToTheClipboardAsPng) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x07');
  store(png, 21, "image/png");
  emit("ActionInvoked", "us", "[<uint32 21>, <'default'>]");
  EXPECT_TRUE(eventually([&] { return clipboard("image/png") == png; }));
}

TEST_F(ListenerTest, ClosedUnknownAndForeignSignalsDoNothing) {
  const std::string closed = store("closed before its click", 31);
  emit("NotificationClosed", "uu", "[<uint32 31>, <uint32 2>]");
  emit("ActionInvoked", "us", "[<uint32 31>, <'delete'>]");
  emit("ActionInvoked", "us", "[<uint32 999>, <'delete'>]");
  emit("ActionInvoked", "us", "[<uint32 1>, <'launch'>]");

  // Another client of the bus, broadcasting and sending to us directly.
  const std::string target = store("not yours to delete", 32);
  auto listener_bus = notify::connect_notification_bus(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(listener_bus);
  for (const std::vector<std::string>& dest : {std::vector<std::string>{},
                                               std::vector<std::string>{"--dest", (*listener_bus)->unique_name()}}) {
    std::vector<std::string> args = dest;
    args.insert(args.end(), {"--object-path", notify::kNotificationsPath, "--signal",
                             std::string(notify::kNotificationsInterface) + ".ActionInvoked", "uint32 32", "'delete'"});
    bus.gdbus("emit", args);
  }
  settle();
  EXPECT_TRUE(exists(closed));
  EXPECT_TRUE(exists(target));
  EXPECT_EQ(notify::lookup_notification_clip(31), std::nullopt);
  EXPECT_TRUE(notify::lookup_notification_clip(32));
}

// A remote stub's placeholder never reaches the clipboard.
TEST_F(ListenerTest, StubIsNotCopied) {
  store("already on the clipboard", 41);
  emit("ActionInvoked", "us", "[<uint32 41>, <'copy'>]");
  ASSERT_TRUE(eventually([] { return clipboard() == "already on the clipboard"; }));

  vault::ClipMetadata m;
  m.clip_id = "5a8c1f3e-0b7d-4c2a-9e61-3f0d2b7a9c11";
  m.origin_node_id = "laptop-ann-otter";
  m.timestamp_ms = 1;
  m.mime_types = {"text/plain"};
  m.payload_size_bytes = 5000;
  m.nonce = vault::generate_aead_nonce();
  auto key = vault::load_or_create_vault_key(paths);
  ASSERT_TRUE(key);
  ASSERT_TRUE(vault::commit_clip_to_vault(paths, m, *vault::seal_remote_placeholder(*key, m.nonce)));
  notify::remember_notification_clip(42, {m.clip_id, "default", "laptop-ann-otter"});
  emit("ActionInvoked", "us", "[<uint32 42>, <'copy'>]");
  settle();
  EXPECT_EQ(clipboard(), "already on the clipboard");
}

}  // namespace
}  // namespace qf::notifications
