// The monitor against a real X server (Xvfb) and the real clipboard tools.

#include "common/isolated_node.hpp"
#include "common/vault_probe.hpp"
#include "cli/clipboard_monitor/monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "cli/clipboard/writer.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MonitorUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program_exists("Xvfb") || !program_exists("xclip")) GTEST_SKIP() << "Xvfb and xclip needed";
    root_ = testing_support::isolate_node_environment("qf-clipmon");
    ASSERT_FALSE(root_.empty());
    start_xvfb();
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    // The monitor thread has no stop; leave before static destructors run
    // under its feet.
    if (monitor_started_) {
      std::fflush(stdout);
      ::_exit(HasFailure() ? 1 : 0);
    }
  }

  // Parallel tests race for display numbers: a display is ours only when its
  // lock file names our server's pid.
  void start_xvfb() {
    const int first = 600 + static_cast<int>(::getpid() % 100);
    for (int n = first; n < first + 40; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (fs::exists(lock)) continue;
      const std::string disp = ":" + std::to_string(n);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execlp("Xvfb", "Xvfb", disp.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", (char*)nullptr);
        ::_exit(127);
      }
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
          auto owner = read_file_capped(lock, 64);
          if (owner && std::atoi(owner->c_str()) == pid) {
            xvfb_ = pid;
            ::setenv("DISPLAY", disp.c_str(), 1);
            return;
          }
        }
        std::this_thread::sleep_for(50ms);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    FAIL() << "no free display";
  }

  static void set_clipboard(const std::string& text) {
    ProcessSpec spec;
    spec.argv = {"xclip", "-selection", "clipboard", "-i"};
    spec.input = text;
    spec.stdin_mode = StreamMode::kPipe;
    spec.stdout_mode = StreamMode::kNull;
    spec.stderr_mode = StreamMode::kNull;
    ASSERT_TRUE(run_process(spec).ok());
  }

  static std::vector<vault::StoredClipEntry> clips() { return testing_support::default_mesh_clips(); }
  static std::string newest_text() { return testing_support::newest_default_clip_text(); }

  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 8000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  void start_monitor() {
    monitor_started_ = true;
    std::thread(run_clipboard_monitor).detach();
    // Until the watcher has taken its baseline, a change would count as
    // content present at start.
    std::this_thread::sleep_for(1500ms);
  }

  fs::path root_;
  pid_t xvfb_ = -1;
  bool monitor_started_ = false;
};

TEST_F(MonitorUnderXvfb, XFixesCapturesChangesButNotWhatWasThereOrRepeats) {
  set_clipboard("present at start");
  start_monitor();

  set_clipboard("foo");
  ASSERT_TRUE(eventually([] { return clips().size() == 1; }));
  EXPECT_EQ(newest_text(), "foo");

  set_clipboard("foo");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(clips().size(), 1u);

  set_clipboard("bar");
  ASSERT_TRUE(eventually([] { return clips().size() == 2; }));
  EXPECT_EQ(newest_text(), "bar");
}

TEST_F(MonitorUnderXvfb, NeverStoresWhatThisDevicePutOnTheClipboard) {
  start_monitor();
  write_system_clipboard("clip-1", "written by this device", "text/plain", {"text/plain"}, std::nullopt);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(clips().empty());

  set_clipboard("someone else's");
  ASSERT_TRUE(eventually([] { return clips().size() == 1; }));
}

TEST_F(MonitorUnderXvfb, LostDisplayFallsBackToPollingInsteadOfEndingTheProcess) {
  start_monitor();
  ::testing::internal::CaptureStderr();
  ::kill(xvfb_, SIGTERM);
  ::waitpid(xvfb_, nullptr, 0);
  xvfb_ = -1;
  std::this_thread::sleep_for(1500ms);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("X11 clipboard monitor error: X11 display connection lost, falling back to polling.\n"));
}

TEST_F(MonitorUnderXvfb, PollingTickCapturesOnceAndFollowsTheActiveMesh) {
  set_clipboard("polled");
  clipboard_monitor_tick();
  clipboard_monitor_tick();
  ASSERT_EQ(clips().size(), 1u);
  EXPECT_EQ(newest_text(), "polled");
}

TEST_F(MonitorUnderXvfb, SensitiveClipboardIsNotReadWhileExcluded) {
  ::setenv("QUILLFERN_TEST_SENSITIVE_CLIPBOARD", "1", 1);
  set_clipboard("secret");
  clipboard_monitor_tick();
  EXPECT_TRUE(clips().empty());
}

TEST(MonitorX11Watcher, ReportsAnUnreachableDisplay) {
  ::setenv("DISPLAY", ":4242", 1);
  EXPECT_EQ(watch_x11_clipboard(), "Failed to open X11 display");
}

TEST(MonitorChoice, NoDisplayMeansNoMonitor) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  run_clipboard_monitor();  // returns at once
}

TEST(MonitorChoice, GnomeWaylandDetection) {
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  EXPECT_TRUE(is_gnome_wayland());
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  ::setenv("DESKTOP_SESSION", "plasma", 1);
  EXPECT_FALSE(is_gnome_wayland());
  ::setenv("DESKTOP_SESSION", "gnome-xorg", 1);
  EXPECT_TRUE(is_gnome_wayland());
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(is_gnome_wayland());
}

}  // namespace
}  // namespace qf
