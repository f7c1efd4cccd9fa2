// The X11 listener against a real X server (Xvfb on displays 450-499):
// keys pressed through XTest, and another client holding one hotkey.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  ProcessSpec hold;
  hold.argv = {"/usr/bin/python3", kClient, "grab", "h", "0x4C"};
  hold.stdout_mode = StreamMode::kNull;
  auto holder = spawn_detached(hold);
  ASSERT_TRUE(holder);
  // The holder's grab is in place once another grab of the same key fails.
  {
    const auto end = std::chrono::steady_clock::now() + 30s;
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < end) {
      ProcessSpec probe;
      probe.argv = {"/usr/bin/python3", "-c",
                    "from Xlib import X, XK, display, error\n"
                    "d = display.Display(); c = d.keysym_to_keycode(XK.string_to_keysym('h'))\n"
                    "bad = []\n"
                    "d.screen().root.grab_key(c, 0x4C, True, X.GrabModeAsync, X.GrabModeAsync, onerror=lambda *a: bad.append(1))\n"
                    "d.sync(); raise SystemExit(0 if bad else 1)\n"};
      auto r = run_process(probe);
      held = r && r->success();
      if (!held) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(held);
  }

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
  // The fallback notice comes after the last grab.
  {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(notice) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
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
  ::kill(*holder, SIGKILL);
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
