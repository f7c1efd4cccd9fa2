// The X11 listener against a real X server (Xvfb on displays 450-499):
// keys pressed through XTest, and another client holding one hotkey.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "desktop/hotkeys/listener.hpp"
#include "unit/clipboard/displays.hpp"
#include "unit/config/test_util.hpp"

namespace qf::hotkeys {
namespace {

using namespace std::chrono_literals;
using qf::testing::slurp;
using qf::testing::spit;
using qf::testing::TempDir;

const std::string kClient = std::string(QF_SOURCE_DIR) + "/tests/unit/hotkeys/xclient.py";

void press(std::vector<std::string> combos) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/python3", kClient, "press"};
  spec.argv.insert(spec.argv.end(), combos.begin(), combos.end());
  spec.timeout = 30s;
  auto r = run_process(spec);
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
}

size_t count_lines(const std::filesystem::path& log, const std::string& line) {
  std::ifstream in(log);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
  return n;
}

// Until the log holds `want` copies of `line`, at most 30 s.
bool wait_lines(const std::filesystem::path& log, const std::string& line, size_t want) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (count_lines(log, line) >= want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A client of xclient.py that stays (a grab): its first line is its own word
// on whether it is set up, read from a pipe within a bound. Stopped and
// reaped at the end.
class Holder {
 public:
  explicit Holder(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"/usr/bin/python3", kClient};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (::posix_spawn(&pid_, raw[0], &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Its own line, not a probe of ours: a probe's grab, however short,
    // could be what made the holder's grab fail.
    const auto end = std::chrono::steady_clock::now() + qf::testing::kServerStartLimit;
    while (pid_ > 0 && verdict_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd pfd{fds[0], POLLIN, 0};
      if (left.count() <= 0) break;
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[64];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // it ended without a word
      verdict_.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    verdict_ = verdict_.substr(0, verdict_.find('\n'));
  }
  ~Holder() { qf::testing::stop_child(pid_); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // "ready", "busy", or empty when it died or said nothing in time.
  const std::string& verdict() const { return verdict_; }

 private:
  pid_t pid_ = -1;
  std::string verdict_;
};

TEST(HotkeyListener, GrabsTheHotkeysAndMovesAHeldOneToItsFallback) {
  qf::testing::Xvfb x(450, 499);
  ASSERT_TRUE(x.ok());
  TempDir dir;
  const auto log = dir / "actions.log";
  const auto notice = dir / "notice.txt";
  spit(dir / "quillfern", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n");
  ::chmod((dir / "quillfern").c_str(), 0755);
  ::setenv("APPIMAGE", (dir / "quillfern").c_str(), 1);
  ::setenv("QUILLFERN_CONFIG_DIR", (dir / "qf").c_str(), 1);

  // Another program holds Ctrl+Super+Alt+H before the listener starts.
  Holder holder({"grab", "h", "0x4C"});
  ASSERT_EQ(holder.verdict(), "ready");

  // The listener runs for good: in a child of its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ListenerSeams seams;
    seams.notify = [notice](std::string_view title, std::string_view body) {
      spit(notice, std::string(title) + "|" + std::string(body));
    };
    run_hotkey_listener({}, seams);
    ::_exit(0);
  }
  // The fallback notice comes after the last grab. The file exists a moment
  // before its text is in it: wait for the text.
  {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (slurp(notice).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(slurp(notice),
            "QuillFern Hotkey Fallback|Full History Dialog: Ctrl+Super+Alt+H in use -> bound to Ctrl+Alt+Shift+Y");

  {
    ProcessSpec xdotool;
    xdotool.argv = {"xdotool", "key", "ctrl+super+c"};
    auto r = run_process(xdotool);
    ASSERT_TRUE(r && r->success());
  }
  EXPECT_TRUE(wait_lines(log, "copy -s", 1));
  // Caps Lock on: the same action.
  press({"Caps_Lock@300", "ctrl+super+v", "Caps_Lock"});
  EXPECT_TRUE(wait_lines(log, "paste", 1));
  // Shift added: no hotkey of ours. Then two presses 100 ms apart run once,
  // 300 ms apart twice.
  press({"ctrl+shift+super+c@300", "ctrl+super+x@300", "ctrl+super+x@100", "ctrl+super+h@300", "ctrl+super+h@300"});
  EXPECT_TRUE(wait_lines(log, "popup --menu", 2));
  press({"ctrl+alt+shift+y@300"});
  EXPECT_TRUE(wait_lines(log, "popup", 1));
  EXPECT_EQ(count_lines(log, "copy -s"), 1u);
  EXPECT_EQ(count_lines(log, "cut -s"), 1u);
  EXPECT_EQ(count_lines(log, "paste"), 1u);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(HotkeyListener, EndsWhenNothingCanBeGrabbed) {
  // No display at all: the thread ends at once, silently.
  ::setenv("DISPLAY", ":498.7", 1);
  bool told = false;
  ListenerSeams seams;
  seams.notify = [&](std::string_view, std::string_view) { told = true; };
  run_hotkey_listener({}, seams);
  EXPECT_FALSE(told);
}

}  // namespace
}  // namespace qf::hotkeys
