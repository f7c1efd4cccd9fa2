#include "desktop/tray/background.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <vector>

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
// How long `tray` waits for the applet to publish its item or end: long
// enough for a start on a busy machine, short for a command.
constexpr auto kStartWait = std::chrono::seconds(5);
// The applet's own output looked at: the start of a run is short.
constexpr uint64_t kLogReadCap = 64 * 1024;
constexpr size_t kCauseLineCap = 300;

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

uint64_t file_size_or_zero(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// What was appended to the log since `from` (its last kLogReadCap bytes).
std::string log_since(const fs::path& path, uint64_t from) {
  auto fd = open_own_file(path);
  if (!fd) return {};
  std::string out;
  struct stat st;
  if (::fstat(*fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > from) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t at = size - from > kLogReadCap ? size - kLogReadCap : from;
    out.resize(size - at);
    ssize_t n = ::pread(*fd, out.data(), out.size(), static_cast<off_t>(at));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(*fd);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// Why the applet ended, from its own output: the last error it reported
// ("Error: …" and the causes under it), else its last lines. Outside text
// for a terminal: sanitised, each line capped.
std::optional<Error> applet_cause(std::string_view output) {
  std::vector<std::string> messages;
  auto lines = split_lines(output);
  size_t start = lines.size();
  for (size_t i = lines.size(); i-- > 0;)
    if (lines[i].starts_with("Error: ")) {
      start = i;
      break;
    }
  if (start == lines.size()) start = lines.size() > 5 ? lines.size() - 5 : 0;
  for (size_t i = start; i < lines.size(); ++i) {
    std::string_view l = trim(lines[i]);
    if (l.empty() || l == "Caused by:") continue;
    if (l.starts_with("Error: ")) l.remove_prefix(7);
    // The numbered causes of a report: "0: …".
    size_t colon = l.find(": ");
    if (colon != std::string_view::npos && colon > 0 && is_ascii_digits(l.substr(0, colon))) l.remove_prefix(colon + 2);
    std::string line = sanitize_for_terminal(l);
    if (utf8_length(line) > kCauseLineCap) {
      size_t cut = 0;
      for (size_t n = 0; n < kCauseLineCap; ++n) {
        char32_t cp;
        size_t len;
        (void)decode_utf8(line, cut, cp, len);
        cut += len;
      }
      line = line.substr(0, cut) + "…";
    }
    messages.push_back(std::move(line));
  }
  if (messages.empty()) return std::nullopt;
  Error e(messages.back());
  for (size_t i = messages.size() - 1; i-- > 0;) e = Error(messages[i], std::move(e));
  return e;
}

}  // namespace

std::string tray_published_line(pid_t pid) {
  return fmt::format("✓ QuillFern tray item published on the session bus (PID {}).", pid);
}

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
  const fs::path log = join(dir, "tray.log");
  spec.log_file = log.string();
  // The applet's output so far belongs to earlier runs.
  const uint64_t log_start = file_size_or_zero(log);
  // The child records its own pid as soon as it runs; the one written here
  // covers the moments before that. It may still fail after its first
  // moments (no session bus: about a second in), so the start waits until it
  // says in its log that its item is on the bus, or ends.
  auto published = [&](pid_t pid) { return log_since(log, log_start).find(tray_published_line(pid)) != std::string::npos; };
  auto started = spawn_detached_watched(spec, kStartWait, published);
  if (!started) return Error("Failed to start the system tray applet", std::move(started).error());
  if (started->ended) {
    std::error_code ec;
    if (read_tray_pid(dir) == started->pid) fs::remove(tray_pid_file(dir), ec);
    std::string what = fmt::format("System tray applet exited prematurely with status: {}",
                                   describe_child_status(*started->ended));
    if (auto cause = applet_cause(log_since(log, log_start))) return Error(std::move(what), std::move(*cause));
    return Error(std::move(what));
  }
  write_tray_pid(dir, started->pid);
  err(fmt::format("✓ QuillFern system tray applet started in background (PID {}).\n", started->pid));
  if (!started->ready)
    err(fmt::format("⚠️  Its tray item is not on the session bus yet (no panel's status-notifier host after {} s); "
                    "it keeps waiting. See {}.\n",
                    std::chrono::duration_cast<std::chrono::seconds>(kStartWait).count(), quote_str(log.native())));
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
