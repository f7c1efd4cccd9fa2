#pragma once
// Real display servers for the clipboard tests: an Xvfb on a display number
// of its own (91 to 99, the first free one), and weston nested in it for
// Wayland (other test programs give their own range). Children are started with an argv and stopped and reaped at the end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"

extern char** environ;

namespace qf::testing {

// Starts argv with /dev/null for its streams; `keep_fd`, when given, becomes
// the child's descriptor 3.
inline pid_t spawn_argv(const std::vector<std::string>& argv, int keep_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A loaded machine may take a while to bring a display server up.
inline constexpr std::chrono::seconds kServerStartLimit{30};

inline bool wait_for_path(const std::filesystem::path& p, pid_t child) {
  const auto end = std::chrono::steady_clock::now() + kServerStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return true;
    if (::waitpid(child, nullptr, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs a Wayland client tool with a time limit; its output, or nothing when
// it failed. wl-copy leaves a server behind, which must not hold our pipe.
inline std::optional<std::string> run_wayland_tool(std::vector<std::string> argv) {
  ProcessSpec spec;
  const bool leaves_server = argv.front() == "wl-copy";
  spec.argv = std::move(argv);
  spec.stdout_mode = leaves_server ? StreamMode::kNull : StreamMode::kPipe;
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = std::chrono::milliseconds(5000);
  auto r = run_process(spec);
  if (!r.ok() || !r->success()) return std::nullopt;
  return std::move(r->out);
}

// Serialises starting and stopping servers among the clipboard tests.
class TurnLock {
 public:
  TurnLock() : fd_(::open("/tmp/qf-clipboard-tests-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~TurnLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

inline bool display_in_use(int n) {
  std::error_code ec;
  if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock", ec)) return true;
  std::ifstream sockets("/proc/net/unix");
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  for (std::string line; std::getline(sockets, line);) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

// An Xvfb server; DISPLAY points at it while the object lives. Each test
// program keeps to its own range of display numbers (docs/README.md).
class Xvfb {
 public:
  explicit Xvfb(int first = 91, int last = 99) : first_(first), last_(last) {
    // Xvfb takes its display's lock itself and reports the number on the
    // descriptor once it accepts clients, or exits when the display is taken:
    // parallel tests never share a server.
    //
    // A server that loses the race for a display unlinks the winner's socket
    // on its way out, and a server being stopped removes lock files late: so
    // our tests start and stop their servers in turn, and a display that has
    // a lock file or a bound socket is not tried at all.
    // All nine may be taken by tests running beside us (other checkouts run
    // the same program): scan again until one frees up, within a bound.
    const auto end = std::chrono::steady_clock::now() + kServerStartLimit * 2;
    while (pid_ <= 0 && std::chrono::steady_clock::now() < end) {
      start_on_a_free_display();
      if (pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (pid_ > 0) ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    TurnLock turn;
    stop_child(pid_);
  }
  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  void start_on_a_free_display() {
    TurnLock turn;
    for (int n = first_; n <= last_ && pid_ <= 0; ++n) {
      if (display_in_use(n)) continue;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return;
      // -noreset: by default the server resets whenever its last client
      // leaves, and drops every client that connected in that same round.
      // Our tests run one short-lived tool after another, so on a loaded
      // machine a writer (xclip, xdotool) now and then came in just as the
      // previous tool left and was dropped: its selection or key was gone.
      pid_t pid = spawn_argv({"Xvfb", std::string(":").append(std::to_string(n)), "-screen", "0", "1024x768x24",
                              "-nolisten", "tcp", "-noreset", "-displayfd", "3"},
                             fds[1]);
      ::close(fds[1]);
      std::string got;
      pollfd pfd{fds[0], POLLIN, 0};
      const int wait_ms = static_cast<int>(std::chrono::milliseconds(kServerStartLimit).count());
      while (pid > 0 && got.find('\n') == std::string::npos && ::poll(&pfd, 1, wait_ms) > 0) {
        char buf[16];
        ssize_t r = ::read(fds[0], buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      ::close(fds[0]);
      if (pid > 0 && got.find('\n') != std::string::npos) {
        // The number it reports is the one it serves.
        pid_ = pid;
        display_ = std::string(":").append(got, 0, got.find('\n'));
      } else {
        stop_child(pid);
      }
    }
  }

  int first_, last_;
  pid_t pid_ = -1;
  std::string display_;
};

// weston nested in an Xvfb; WAYLAND_DISPLAY and XDG_RUNTIME_DIR point at it.
class NestedWeston {
 public:
  explicit NestedWeston(const Xvfb& x) {
    if (!x.ok()) return;
    char tmpl[] = "/tmp/qf-weston-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    ::chmod(tmpl, 0700);
    ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
    pid_t pid = spawn_argv({"weston", "--backend=x11-backend.so", "--socket=wl-x11", "--idle-time=0"});
    if (pid > 0 && wait_for_path(dir_ / "wl-x11", pid)) {
      ::setenv("WAYLAND_DISPLAY", "wl-x11", 1);
      // The socket comes before the seat: the compositor serves a copy only
      // once a probe copied through it reads back.
      if (copy_reads_back(pid)) {
        pid_ = pid;
        return;
      }
      ::unsetenv("WAYLAND_DISPLAY");
    }
    stop_child(pid);
  }
  ~NestedWeston() {
    stop_child(pid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return pid_ > 0; }

 private:
  static bool copy_reads_back(pid_t weston) {
    const auto end = std::chrono::steady_clock::now() + kServerStartLimit;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(weston, nullptr, WNOHANG) == weston) return false;
      if (run_wayland_tool({"wl-copy", "qf-probe"}) &&
          run_wayland_tool({"wl-paste", "--no-newline"}).value_or("") == "qf-probe")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace qf::testing
