// The monitor under Wayland: weston nested in Xvfb. Where the compositor
// offers data-control, wl-paste --watch runs our own `quillfern copy
// --from-clipboard -q` for every change; weston does not, so the watcher fails
// at once and the monitor polls.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/isolated_node.hpp"
#include "common/vault_probe.hpp"
#include "cli/clipboard_monitor/monitor.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The binary under test; QF_TEST_QUILLFERN may name another build of it.
std::string quillfern_binary() {
  const char* v = std::getenv("QF_TEST_QUILLFERN");
  return v ? v : QF_BINARY;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 6000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

class MonitorUnderWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "weston", "wl-copy", "wl-paste"}) {
      if (!program_exists(tool)) GTEST_SKIP() << tool << " needed";
    }
    root_ = testing_support::isolate_node_environment("qf-clipmon-wl");
    ASSERT_FALSE(root_.empty());

    // `quillfern` must be found by name on the search path.
    fs::create_directories(root_ / "bin");
    fs::create_symlink(quillfern_binary(), root_ / "bin" / "quillfern");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

    const std::string disp = std::string(":").append(std::to_string(800 + ::getpid() % 100));
    // -noreset: see tests/unit/clipboard/displays.hpp.
    xvfb_ = spawn({"Xvfb", disp, "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"});
    ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + disp.substr(1)); }, 30000ms));
    fs::create_directories(root_ / "xdg");
    ::chmod((root_ / "xdg").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
    ::setenv("DISPLAY", disp.c_str(), 1);
    weston_ = spawn({"weston", "--backend=x11-backend.so", "--socket=wl-qf", "--idle-time=0"});
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "xdg" / "wl-qf"); }, 30000ms));
    ::setenv("WAYLAND_DISPLAY", "wl-qf", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
  }
  void TearDown() override {
    for (pid_t p : {weston_, xvfb_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  static void wl_copy(const std::string& text) {
    ProcessSpec spec;
    spec.argv = {"wl-copy", text};
    spec.stdout_mode = StreamMode::kNull;
    spec.stderr_mode = StreamMode::kNull;
    ASSERT_TRUE(run_process(spec).ok());
  }

  static std::string wl_paste() {
    ProcessSpec spec;
    spec.argv = {"wl-paste", "--no-newline"};
    spec.stdout_mode = StreamMode::kPipe;
    spec.stderr_mode = StreamMode::kNull;
    auto r = run_process(spec);
    return r && r->success() ? r->out : std::string();
  }

  static std::vector<vault::StoredClipEntry> clips() { return testing_support::default_mesh_clips(); }
  static std::string newest_text() { return testing_support::newest_default_clip_text(); }

  fs::path root_;
  pid_t xvfb_ = -1;
  pid_t weston_ = -1;
};

// The monitor thread has no stop: the test runs it in a child process, which
// ends with it. The child reports its own failures (the output is shared).
void in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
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

TEST_F(MonitorUnderWayland, CapturesEachChangeOnceWatchedOrPolled) {
  in_child([] {
    // A compositor still setting up its seat may drop a copy: copy again
    // until it reads back.
    bool present = false;
    for (int attempt = 0; attempt < 5 && !present; ++attempt) {
      wl_copy("present at start");
      present = eventually([] { return wl_paste() == "present at start"; }, 4000ms);
    }
    ASSERT_TRUE(present) << "weston never held the first copy";
    std::thread(run_clipboard_monitor).detach();
    // Content present at start becomes this device's own copy: once it is
    // recorded the monitor watches (or polls).
    const fs::path own = fs::path(std::getenv("QUILLFERN_CONFIG_DIR")) / "self-copied-hashes.txt";
    ASSERT_TRUE(eventually([&] { return read_file_capped(own, 1 << 16).value_or("").size() > 0; }, 20000ms))
        << "the monitor took no baseline";
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(clips().empty());

    wl_copy("foo");
    ASSERT_TRUE(eventually([] { return clips().size() == 1; }, 20000ms));
    EXPECT_EQ(newest_text(), "foo");
    wl_copy("foo");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(clips().size(), 1u);
  });
}

}  // namespace
}  // namespace qf
