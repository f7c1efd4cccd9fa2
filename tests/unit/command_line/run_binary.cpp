/*
 * Runs the program in a forked child, with its output tied to a pipe or pseudo-terminal and its
 * errors to a pipe, and gathers both streams in the parent. The parent closes its copies of the
 * child's ends before drain reads, because a stream ends once its last writer has closed it. A
 * child that overruns the time limit is killed, and waitpid then reaps it and supplies the status.
 */
#include "run_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace qf::cli::testing {
namespace {

constexpr int kTimeoutMs = 10000;

// Reads from both descriptors until both are at their end (EIO on a pty
// master whose other side is closed counts as the end) or time runs out.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    // The wait is worked out afresh against one fixed deadline, so a child that trickles output
    // cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

}  // namespace

Run run_quillfern(const std::vector<std::string>& args, Stdin in, const std::string& argv0) {
  Run run;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int master = -1, slave = -1;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  if (in == Stdin::kTerminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    return run;
  }

  std::vector<std::string> words = {argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (in == Stdin::kTerminal) {
      setsid();
      dup2(slave, 0);
      dup2(slave, 1);
    } else {
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(null, 0);
      dup2(out_pipe[1], 1);
    }
    // Copies made by dup2 lack the close-on-exec flag, so they outlive execv while the originals
    // close.
    dup2(err_pipe[1], 2);
    execv(QF_BINARY, argv.data());
    // Reached if execv fails; _exit avoids running the test program's exit handlers in the child.
    _exit(127);
  }
  close(err_pipe[1]);
  int out_fd = out_pipe[0];
  if (in == Stdin::kTerminal) {
    close(slave);
    out_fd = master;
  } else {
    close(out_pipe[1]);
  }
  if (!drain(out_fd, err_pipe[0], run.out, run.err)) kill(pid, SIGKILL);
  close(out_fd);
  close(err_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

}  // namespace qf::cli::testing
