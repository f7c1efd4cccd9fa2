#include "core/runtime/entry.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qf::rt {

void guard_standard_fds_and_sigpipe() {
  int spare = -1;  // a /dev/null descriptor opened here, duplicated for the next gap
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got;
    if (spare < 0) {
      // Opening takes the lowest free number, which is this one.
      got = ::open("/dev/null", O_RDWR);
      if (got < 0) std::abort();
      spare = got;
    } else {
      got = ::dup2(spare, fd);
      if (got < 0) std::abort();
    }
    if (got != fd) {
      // A lower gap was filled meanwhile; move the descriptor where it belongs.
      if (::dup2(got, fd) < 0) std::abort();
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void limit_allocator() {
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_TRIM_THRESHOLD, 65536);
  ::mallopt(M_MMAP_THRESHOLD, 65536);
}

int main_entry(std::function<Task<Status>()> run_cli) {
  guard_standard_fds_and_sigpipe();
  limit_allocator();
  Status result;
  {
    // Most commands never wait: they run on this thread alone, and the
    // workers start only when the command first waits for something.
    auto rt = Runtime::build(Runtime::Workers::kWhenTaskWaits);
    if (!rt) {
      result = std::move(rt).error();
    } else {
      try {
        result = (*rt)->block_on(run_cli());
      } catch (const std::exception& e) {
        result = Error(e.what());
      } catch (...) {
        result = Error("unknown failure");
      }
    }
  }
  if (result) return 0;
  std::string report = format_error_report(result.error());
  // A failed write (a closed stderr) changes nothing about the status.
  [[maybe_unused]] auto n = ::write(2, report.data(), report.size());
  return 1;
}

void spawn_cli_task(Task<void> task) {
  Runtime* rt = current_runtime();
  if (!rt) std::abort();  // a programming error: called outside the runtime
  asio::co_spawn(rt->executor(), std::move(task), asio::detached);
}

}  // namespace qf::rt
