#pragma once
// What the typing tests share: an xev window that has the focus of a
// private Xvfb (displays 300-349), the keys it saw, and fake tools on PATH
// that log their argv and standard input.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "unit/clipboard/displays.hpp"
#include "unit/config/test_util.hpp"

namespace qf::input::testing {

using namespace std::chrono_literals;

// "+Shift_L" for a press, "-Shift_L" for a release, in order.
inline std::vector<std::string> xev_keys(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string pending;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("KeyPress event")) pending = "+";
    if (line.starts_with("KeyRelease event")) pending = "-";
    const size_t at = line.find("(keysym 0x");
    if (pending.empty() || at == std::string::npos) continue;
    const size_t comma = line.find(", ", at);
    const size_t close = line.find(')', at);
    if (comma == std::string::npos || close == std::string::npos || close < comma) continue;
    out.push_back(pending + line.substr(comma + 2, close - comma - 2));
    pending.clear();
  }
  return out;
}

inline std::vector<std::string> presses(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (k[0] == '+') out.push_back(k.substr(1));
  return out;
}

// An xev window with the keyboard focus on the Xvfb that DISPLAY names.
struct XevWindow {
  qf::testing::TempDir dir;
  pid_t pid = 0;

  XevWindow() {
    ProcessSpec spec;
    spec.argv = {"xev", "-name", "qf-typing-target"};
    spec.log_file = (dir / "xev.log").string();
    auto started = spawn_detached(spec);
    EXPECT_TRUE(started.ok());
    if (started.ok()) pid = *started;
    ProcessSpec find;
    find.argv = {"xdotool", "search", "--sync", "--name", "qf-typing-target"};
    find.timeout = 30s;
    auto found = run_process(find);
    EXPECT_TRUE(found.ok() && found->success());
    const std::string wid = found.ok() ? found->out.substr(0, found->out.find('\n')) : "";
    ProcessSpec focus;
    focus.argv = {"xdotool", "windowfocus", "--sync", wid};
    focus.timeout = 30s;
    auto focused = run_process(focus);
    EXPECT_TRUE(focused.ok() && focused->success());
  }
  ~XevWindow() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  // The keys seen, once `n` presses have arrived (or 30 s passed).
  std::vector<std::string> keys_after(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::vector<std::string> keys;
    while (std::chrono::steady_clock::now() < until) {
      keys = xev_keys(qf::testing::slurp(dir / "xev.log"));
      if (presses(keys).size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return keys;
  }
};

// Fake tools first on PATH: each appends "name argv..." and, when it reads
// standard input ("-" among its arguments), "stdin:<text>" to the log. A
// fake exits with $FAKE_EXIT_<name> (default 0). `wrap` tools run the real
// program afterwards with the same input.
struct FakeTools {
  qf::testing::TempDir dir;
  std::string old_path;

  explicit FakeTools(const std::vector<std::string>& names, const std::vector<std::string>& wrap = {}) {
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (const auto& name : names) write(name, false);
    for (const auto& name : wrap) write(name, true);
    ::setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", old_path.c_str(), 1); }

  void write(const std::string& name, bool wrap) {
    const std::string log = (dir / "log").string();
    std::string script = "#!/bin/sh\nprintf '%s' '" + name + "' >> " + log +
                         "\nfor a in \"$@\"; do printf ' %s' \"$a\" >> " + log + "; done\nprintf '\\n' >> " + log +
                         "\nreads=0\nfor a in \"$@\"; do [ \"$a\" = - ] && reads=1; done\n"
                         "if [ $reads = 1 ]; then cat > " + (dir / "in").string() + "; printf 'stdin:' >> " + log +
                         "; cat " + (dir / "in").string() + " >> " + log + "; printf '\\n' >> " + log + "; fi\n";
    if (wrap)
      script += "if [ $reads = 1 ]; then exec /usr/bin/" + name + " \"$@\" < " + (dir / "in").string() +
                "; else exec /usr/bin/" + name + " \"$@\"; fi\n";
    else
      script += "exit ${FAKE_EXIT_" + name + ":-0}\n";
    qf::testing::spit(dir / name, script);
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
  std::string log() {
    std::error_code ec;
    if (!std::filesystem::exists(dir / "log", ec)) return "";
    return qf::testing::slurp(dir / "log");
  }
};

}  // namespace qf::input::testing
