#include "desktop/tray/background.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/state_file.hpp"

namespace qf::tray {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPidFileCap = 64;

void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return "unknown signal";
  }
}

}  // namespace

fs::path tray_pid_file(const fs::path& dir) { return join(dir, "tray.pid"); }

std::optional<pid_t> read_tray_pid(const fs::path& dir) {
  auto text = read_own_file_capped(tray_pid_file(dir), kPidFileCap);
  if (!text) return std::nullopt;
  std::string_view v = trim(*text);
  int32_t pid = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<PinnedProcess> find_tray_process(pid_t pid) {
  if (pid <= 1) return std::nullopt;
  for (auto& view : list_user_processes(::getuid())) {
    if (view.process.pid() != pid) continue;
    const std::string& cmd = view.cmdline;
    // A process of ours whose command line cannot be read counts as the applet.
    bool unreadable = cmd.empty() || !is_valid_utf8(cmd);
    if (unreadable || (cmd.find("quillfern") != std::string::npos && cmd.find("tray") != std::string::npos))
      return std::move(view.process);
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_tray_process(pid_t pid) { return find_tray_process(pid).has_value(); }

void write_tray_pid(const fs::path& dir, pid_t pid) {
  (void)write_file_atomic(tray_pid_file(dir), std::to_string(pid), 0600);
}

std::string describe_child_status(const ProcessResult& r) {
  if (r.term_signal == 0) return fmt::format("exit status: {}", r.exit_code);
  return fmt::format("signal: {} ({}){}", r.term_signal, signal_name(r.term_signal), r.core_dumped ? " (core dumped)" : "");
}

Status start_tray_background(const std::optional<std::string>& mesh) {
  const fs::path dir = resolve_config_dir();
  // A directory we create for the user's state is private.
  if (auto made = state::create_dirs(dir); !made)
    return Error(fmt::format("Failed to create configuration directory {}", quote_str(dir.native())),
                 std::move(made).error());
  if (auto pid = read_tray_pid(dir); pid && is_tray_process(*pid)) {
    err(fmt::format("QuillFern tray applet is already running in background (PID {}).\n", *pid));
    return {};
  }
  auto exe = current_exe_path();
  if (!exe) return Error("Cannot determine the path of the running executable");
  ProcessSpec spec;
  spec.argv = {*exe};
  if (mesh) {
    spec.argv.push_back("--mesh");
    spec.argv.push_back(*mesh);
  }
  spec.argv.push_back("tray");
  spec.argv.push_back("--foreground");
  spec.stdin_mode = StreamMode::kNull;
  // Its own session: signals aimed at the terminal's process group, and the
  // terminal's end, do not reach it.
  spec.new_session = true;
  spec.log_file = join(dir, "tray.log").string();
  // The child records its own pid as soon as it runs; the one written here
  // covers the moments before that.
  auto started = spawn_detached_watched(spec, std::chrono::milliseconds(60));
  if (!started) return Error("Failed to start the system tray applet", std::move(started).error());
  if (!started->ended) write_tray_pid(dir, started->pid);
  if (started->ended) {
    std::error_code ec;
    if (read_tray_pid(dir) == started->pid) fs::remove(tray_pid_file(dir), ec);
    return Error(fmt::format("System tray applet exited prematurely with status: {}",
                             describe_child_status(*started->ended)));
  }
  err(fmt::format("✓ QuillFern system tray applet started in background (PID {}).\n", started->pid));
  return {};
}

void stop_tray_background() {
  const fs::path dir = resolve_config_dir();
  if (auto pid = read_tray_pid(dir)) {
    if (auto proc = find_tray_process(*pid); proc && proc->signal(SIGTERM)) {
      std::error_code ec;
      fs::remove(tray_pid_file(dir), ec);
      err(fmt::format("✓ Stopped QuillFern system tray applet (PID {}).\n", *pid));
      return;
    }
  }
  err("No running QuillFern system tray applet found.\n");
}

}  // namespace qf::tray
