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

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "desktop/clipboard/writer.hpp"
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
  }

  // Parallel tests race for display numbers: a display is ours only when its
  // lock file names our server's pid.
  void start_xvfb() {
    const int first = 600 + static_cast<int>(::getpid() % 100);
    for (int n = first; n < first + 40; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (fs::exists(lock)) continue;
      const std::string disp = std::string(":").append(std::to_string(n));
      pid_t pid = ::fork();
      if (pid == 0) {
        // -noreset: a server that resets when its last client leaves drops a
        // client arriving in that round (tests/unit/clipboard/displays.hpp).
        ::execlp("Xvfb", "Xvfb", disp.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset",
                 (char*)nullptr);
        ::_exit(127);
      }
      // A loaded machine may take a while to bring a server up.
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end) {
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

  // The monitor thread has no stop: the part of a test that starts it runs
  // in a child process, which ends with it. The child reports its own
  // failures (the output is shared); this process goes on to the next test.
  void in_child(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      body();
      std::fflush(nullptr);
      ::_exit(HasFailure() ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the test's child process did not end within 120 s";
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are reported above";
  }

  // Starts the monitor (in the child) and waits until it has taken its
  // baseline, which it does once it watches the server: the marker left on
  // the clipboard is then among this device's own copies. Before that, a
  // change would count as content present at start.
  static void start_monitor(const std::string& present = "present at start") {
    set_clipboard(present);
    std::thread(run_clipboard_monitor).detach();
    const fs::path own = fs::path(std::getenv("QUILLFERN_CONFIG_DIR")) / "self-copied-hashes.txt";
    ASSERT_TRUE(eventually([&] { return read_file_capped(own, 1 << 16).value_or("").size() > 0; }, 20000ms))
        << "the monitor took no baseline";
    // The watcher's event request goes out with its next poll of the server.
    std::this_thread::sleep_for(100ms);
  }

  fs::path root_;
  pid_t xvfb_ = -1;
};

TEST_F(MonitorUnderXvfb, XFixesCapturesChangesButNotWhatWasThereOrRepeats) {
  in_child([] {
    start_monitor("present at start");

    set_clipboard("foo");
    ASSERT_TRUE(eventually([] { return clips().size() == 1; }));
    EXPECT_EQ(newest_text(), "foo");

    set_clipboard("foo");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(clips().size(), 1u);

    set_clipboard("bar");
    ASSERT_TRUE(eventually([] { return clips().size() == 2; }));
    EXPECT_EQ(newest_text(), "bar");
  });
}

TEST_F(MonitorUnderXvfb, NeverStoresWhatThisDevicePutOnTheClipboard) {
  in_child([] {
    start_monitor();
    write_system_clipboard("clip-1", "written by this device", "text/plain", {"text/plain"}, std::nullopt);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(clips().empty());

    set_clipboard("someone else's");
    ASSERT_TRUE(eventually([] { return clips().size() == 1; }));
  });
}

TEST_F(MonitorUnderXvfb, LostDisplayFallsBackToPollingInsteadOfEndingTheProcess) {
  const pid_t server = xvfb_;
  const fs::path err = root_ / "stderr.txt";
  in_child([&] {
    // The child's standard error goes to a file this test can poll.
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
    start_monitor();
    ::kill(server, SIGTERM);
    const std::string want = "X11 clipboard monitor error: X11 display connection lost, falling back to polling.\n";
    EXPECT_TRUE(eventually([&] { return read_file_capped(err, 1 << 16).value_or("").find(want) != std::string::npos; },
                           20000ms))
        << read_file_capped(err, 1 << 16).value_or("");
  });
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
