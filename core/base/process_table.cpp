/*
 * Turns each numeric /proc entry into an open pidfd, reads the owner, command line and exe link by
 * id, then probes the pidfd before keeping the entry. PinnedProcess is the sole owner of its
 * descriptor and moves into the returned ProcessView, so the descriptor stays open as long as the
 * caller keeps that view. Signals sent later use the same descriptor.
 */
#include "core/base/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/base/fs.hpp"

namespace qf {

namespace {

constexpr uint64_t kCmdlineCap = 64 * 1024;
constexpr size_t kMaxProcesses = 100000;

int pidfd_open_compat(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// "123" and "+123" (the listing never shows the sign; accepted all the same).
std::optional<pid_t> parse_pid(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Ten digits are enough for 2147483647, the largest id accepted, and cannot overflow 64 bits.
  // The range check below then refuses values such as 4294967295.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

PinnedProcess& PinnedProcess::operator=(PinnedProcess&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before it is overwritten, or it would leak.
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    o.pidfd_ = -1;
  }
  return *this;
}

PinnedProcess::~PinnedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool PinnedProcess::signal(int sig) const {
  if (pidfd_ < 0) return false;
  // With signal 0 the kernel only checks and delivers nothing, which is what alive() relies on.
  return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
}

std::vector<std::string> split_cmdline(const std::string& raw) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "a", NUL, NUL, "b", NUL the pieces are "a" and "b": the empty argument vanishes, so an
  // index here may differ from the argv index.
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (end > start) out.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return out;
}

std::vector<ProcessView> list_user_processes(uid_t uid) {
  std::vector<ProcessView> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  pid_t self = ::getpid();
  size_t seen = 0;
  while (dirent* e = ::readdir(dir)) {
    if (++seen > kMaxProcesses) break;
    auto pid = parse_pid(e->d_name);
    if (!pid || *pid < 2 || *pid == self) continue;
    int pidfd = pidfd_open_compat(*pid);
    if (pidfd < 0) continue;
    // From here the descriptor has an owner, so each early continue below closes it.
    PinnedProcess pinned(*pid, pidfd);
    std::string base = "/proc/" + std::to_string(*pid);
    struct stat st;
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto cmdline = read_file_capped(base + "/cmdline", kCmdlineCap);
    if (!cmdline) continue;
    std::optional<std::string> exe;
    char buf[4096];
    // readlink adds no terminating NUL, so the length comes from n. A failure only leaves exe
    // empty; the process is still listed.
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof(buf));
    if (n > 0) exe.emplace(buf, static_cast<size_t>(n));
    // Read after pinning: while the pidfd's process lives, its id cannot
    // have been handed to another, so what was read belongs to it.
    if (!pinned.alive()) continue;
    out.push_back(ProcessView{std::move(pinned), std::move(*cmdline), std::move(exe)});
  }
  ::closedir(dir);
  return out;
}

}  // namespace qf
