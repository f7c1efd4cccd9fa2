// The notification bus client and the notify_desktop worker against
// python3-dbusmock's notification server on a private session bus.
#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/notify_mock.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/notify/bus_client.hpp"
#include "desktop/notify/clip_notifications.hpp"
#include "desktop/notify/dispatch.hpp"

namespace qf::notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qf::testing::BusType;
using qf::testing::NotifyMock;
using qf::testing::PrivateBus;
using qf::testing::TempDir;

Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Threads of this process whose name the kernel kept as "quillfern-notif".
int notify_pool_threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "quillfern-notif") ++n;
  }
  if (d) ::closedir(d);
  return n;
}

bool dbus_library_loaded() {
  void* h = ::dlopen("libsdbus-c++.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// HOME-isolated: QUILLFERN_CONFIG_DIR and QUILLFERN_IPC_SOCKET silence
// notify_desktop, so the configuration lives under XDG_CONFIG_HOME.
class NotifyBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUILLFERN_CONFIG_DIR");
    ::unsetenv("QUILLFERN_IPC_SOCKET");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
    std::filesystem::create_directories(root / "xdg" / "quillfern");
  }
  void prefs(const std::string& json_text) { qf::testing::spit(root / "xdg" / "quillfern" / "config.json", json_text); }

  TempDir root;
  PrivateBus bus{BusType::kSession};
};

TEST_F(NotifyBusTest, ClipNotificationCarriesActionsHintsAndTheReplyOffer) {
  NotifyMock server(bus);
  DesktopNotification n = build_clip_notification("Clip from ann", "hello", "", "work", "c-1");
  auto id = send_notification_until(n, in(10s));
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_NE(*id, 0u);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], json::array({"GetCapabilities"}));
  const json& notify = calls[1];
  EXPECT_EQ(notify[1], "QuillFern");
  EXPECT_EQ(notify[2], 0);
  EXPECT_EQ(notify[3], "edit-paste");  // no icon file exists here
  EXPECT_EQ(notify[4], "Clip from ann");
  EXPECT_EQ(notify[5], "hello");
  EXPECT_EQ(notify[6], json({"copy", "Copy", "pin", "Pin", "delete", "Delete", "inline-reply", "Reply..."}));
  EXPECT_EQ(notify[7], json({{"x-QuillFern-Origin", "peer"},
                             {"x-QuillFern-PeerId", ""},
                             {"x-QuillFern-Mesh", "work"},
                             {"x-QuillFern-ClipId", "c-1"}}));
  EXPECT_EQ(notify[8], 6000);
  // The capabilities are asked once per process.
  server.clear();
  ASSERT_TRUE(send_notification_until(n, in(10s)));
  EXPECT_EQ(server.calls().size(), 1u);
}

TEST_F(NotifyBusTest, WithoutInlineReplyTheSixActionsAndNoSecondQuery) {
  NotifyMock server(bus, "body actions");
  auto conn = connect_notification_bus(in(5s));
  ASSERT_TRUE(conn);
  auto caps = get_notification_capabilities(**conn, in(5s));
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->inline_reply);
  server.clear();
  DesktopNotification n = build_clip_notification("t", "b", "ann", "work", "c-1");
  n.icon = "  my-icon ";
  ASSERT_TRUE(send_dbus_notification(**conn, n, *caps, in(5s)));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][6].size(), 6u);
  EXPECT_EQ(calls[0][3], "  my-icon ");  // sent as given
}

TEST(NotificationCapabilities, InlineReplyOnlyWhenExact) {
  EXPECT_TRUE(parse_notification_capabilities({"body", "inline-reply"}).inline_reply);
  for (auto names : std::vector<std::vector<std::string>>{{}, {"Inline-Reply"}, {"inline-reply "}, {"body"}})
    EXPECT_FALSE(parse_notification_capabilities(names).inline_reply);
}

TEST_F(NotifyBusTest, NotifyDesktopSendsThroughTheWorker) {
  NotifyMock server(bus);
  notify_desktop("QuillFern", "Copied text to default\nhi");  // not on the runtime: returns at once
  ASSERT_TRUE(eventually([&] { return server.calls_of("Notify").size() == 1; }));
  auto calls = server.calls();
  EXPECT_EQ(calls[0], json::array({"GetCapabilities"}));
  EXPECT_EQ(calls[1], json({"Notify", "QuillFern", 0, "edit-paste", "QuillFern", "Copied text to default\nhi",
                            json::array(), {{"x-QuillFern-Origin", "self"}}, 3500}));
  EXPECT_EQ(notify_pool_threads(), 1);
}

// The 150 ms of a send are the desktop's: the D-Bus library is loaded
// before the worker takes the entry up, and a silenced notice loads nothing.
TEST_F(NotifyBusTest, TheBusLibraryIsLoadedBeforeTheSendsDeadline) {
#if defined(__x86_64__)
  if (dbus_library_loaded()) GTEST_SKIP() << "an earlier test of this process loaded the library";
  ::setenv("QUILLFERN_CONFIG_DIR", "", 1);
  notify_desktop("QuillFern", "silenced");
  ::unsetenv("QUILLFERN_CONFIG_DIR");
  EXPECT_FALSE(dbus_library_loaded());
  std::promise<bool> loaded_when_taken;
  set_notify_sender_for_tests([&](const DesktopNotification&) { loaded_when_taken.set_value(dbus_library_loaded()); });
  notify_desktop("QuillFern", "sent");
  auto taken = loaded_when_taken.get_future();
  ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(taken.get());
  set_notify_sender_for_tests(nullptr);
#else
  GTEST_SKIP() << "sdbus-c++ is linked as usual here";
#endif
}

// Off by the environment (an empty QUILLFERN_CONFIG_DIR too) or by the
// preferences: nothing queued, no worker started.
TEST_F(NotifyBusTest, SilencedNotifyStartsNothing) {
  NotifyMock server(bus);
  ::setenv("QUILLFERN_CONFIG_DIR", "", 1);
  notify_desktop("QuillFern", "a");
  ::unsetenv("QUILLFERN_CONFIG_DIR");
  ::setenv("QUILLFERN_IPC_SOCKET", "", 1);
  notify_desktop("QuillFern", "b");
  ::unsetenv("QUILLFERN_IPC_SOCKET");
  prefs(R"({"enable_desktop_notifications": false})");
  notify_desktop("QuillFern", "c");
  EXPECT_EQ(notify_pool_threads(), 0);
  // The worker reads the preferences again: an entry queued before they were
  // switched off is not sent.
  EXPECT_TRUE(server.calls().empty());
  DesktopNotification n;
  n.title = "x";
  EXPECT_FALSE(send_notification_blocking(n));
  EXPECT_TRUE(server.calls().empty());
}

// The 65th waiting entry is dropped; the worker then takes every queued one.
TEST_F(NotifyBusTest, FullQueueDrops) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  set_notify_sender_for_tests([&](const DesktopNotification&) {
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
    }
  });
  notify_desktop("QuillFern", "busy");
  entered.get_future().wait();
  for (int i = 0; i < 65; ++i) notify_desktop("QuillFern", "waiting " + std::to_string(i));
  NotifyPoolCounts counts = notify_pool_counts();
  EXPECT_EQ(counts.queued, 65u);
  EXPECT_EQ(counts.dropped, 1u);
  release.set_value();
  EXPECT_TRUE(eventually([] { return notify_pool_counts().finished == 65; }));
}

// A server that never answers in time: each entry is given up at its
// deadline, and a caller on the runtime does not wait for the server.
TEST_F(NotifyBusTest, StalledServerIsGivenUp) {
  NotifyMock server(bus);
  server.stall(30);
  DesktopNotification n;
  n.title = "QuillFern";
  auto sent = send_notification_blocking(n);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "The notification was given up at its deadline");

  auto runtime = rt::Runtime::build();
  ASSERT_TRUE(runtime);
  auto started = std::chrono::steady_clock::now();
  (*runtime)->block_on([]() -> rt::Task<void> {
    for (int i = 0; i < 3; ++i) notify_desktop("QuillFern", "stalled");
    co_return;
  }());
  // Well under the server's 30 s: the callers' waits are bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The session restarted under a cached connection: the first send fails on
// it, the connection is reset and the same notification sent once more.
TEST_F(NotifyBusTest, RestartedSessionGetsOneResend) {
  {
    NotifyMock server(bus);
    DesktopNotification n;
    n.title = "before";
    ASSERT_TRUE(send_notification_until(n, in(10s)));
  }
  bus.restart();
  NotifyMock fresh(bus);
  DesktopNotification n;
  n.title = "after";
  auto id = send_notification_until(n, in(10s));
  ASSERT_TRUE(id) << id.error().message;
  auto calls = fresh.calls();
  ASSERT_EQ(calls.size(), 1u);  // capabilities were cached: only the resend
  EXPECT_EQ(calls[0][4], "after");
}

}  // namespace
}  // namespace qf::notify
