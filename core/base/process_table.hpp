#pragma once
// Looking at and signalling other processes of this user without racing the
// reuse of process ids: each candidate is pinned by a pidfd before its owner
// and command line are read, and every signal goes through that pidfd, so a
// signal never reaches a process that took over a freed id.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qf {

class PinnedProcess {
 public:
  PinnedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  PinnedProcess(PinnedProcess&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_) { o.pidfd_ = -1; }
  PinnedProcess& operator=(PinnedProcess&& o) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  ~PinnedProcess();

  pid_t pid() const { return pid_; }
  // True when the signal was delivered to this very process.
  bool signal(int sig) const;
  // Not yet reaped (a zombie still counts).
  bool alive() const { return signal(0); }

 private:
  pid_t pid_;
  int pidfd_;
};

struct ProcessView {
  PinnedProcess process;
  // /proc/<pid>/cmdline, raw (NUL-separated), at most 64 KiB.
  std::string cmdline;
  // The /proc/<pid>/exe link, when readable.
  std::optional<std::string> exe;
};

// Every process with an id of 2 or more, other than this one, whose /proc
// entry belongs to `uid`, in /proc listing order. A process that ends while
// it is looked at is left out. Capped at 100,000 entries.
std::vector<ProcessView> list_user_processes(uid_t uid);

// The pieces of a raw command line between NUL bytes, empty pieces dropped.
std::vector<std::string> split_cmdline(const std::string& raw);

}  // namespace qf
