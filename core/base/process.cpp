#include "core/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/base/text.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace qf {
namespace {

using Clock = std::chrono::steady_clock;

// An owned descriptor, closed once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

struct Pipe {
  Fd read_end, write_end;
};

Result<Pipe> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error("Failed to create a pipe", Error::last_os_error());
  return Pipe{Fd(p[0]), Fd(p[1])};
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_kill(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The environment of the child: ours, less what the ProcessSpec unsets or replaces.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::set<std::string> drop(spec.env_unset.begin(), spec.env_unset.end());
  for (const auto& [k, v] : spec.env_set) drop.insert(k);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq == std::string_view::npos ? entry.size() : eq));
    if (!drop.count(name)) out.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env_set) out.push_back(k + "=" + v);
  return out;
}

// Holds the posix_spawn attribute and file-action objects for one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pipes of one child, parent side. Absent ends are -1.
struct ChildPipes {
  Fd in, out, err;
};

struct Spawned {
  pid_t pid = -1;
  ChildPipes pipes;
};

// Starts the child. `pipe_stdin/out/err` say which streams get a pipe back to us.
Result<Spawned> start_child(const ProcessSpec& spec, bool pipe_stdin, bool pipe_stdout,
                            bool pipe_stderr) {
  if (spec.argv.empty() || spec.argv[0].empty()) {
    Error e("Failed to start a child process: no program given");
    e.os_code = EINVAL;
    return e;
  }
  // A C string ends at its first NUL: the child would get a shorter argument
  // or value than the one we were given.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool cut = false;
  for (const auto& a : spec.argv) cut |= has_nul(a);
  for (const auto& [k, v] : spec.env_set) cut |= has_nul(k) || has_nul(v);
  if (cut) {
    Error e(fmt::format("Failed to start {}", spec.argv[0]),
            Error("an argument or environment value holds a NUL byte"));
    e.os_code = EINVAL;
    return e;
  }
  SpawnSetup s;
  Spawned out;
  // Child ends: kept open here until the spawn has duplicated them.
  Fd child_in, child_out, child_err;
  if (pipe_stdin) {
    QF_TRY(p, make_pipe());
    child_in = std::move(p.read_end);
    out.pipes.in = std::move(p.write_end);
  }
  if (pipe_stdout) {
    QF_TRY(p, make_pipe());
    child_out = std::move(p.write_end);
    out.pipes.out = std::move(p.read_end);
  }
  if (pipe_stderr) {
    QF_TRY(p, make_pipe());
    child_err = std::move(p.write_end);
    out.pipes.err = std::move(p.read_end);
  }

  auto wire = [&](int target, StreamMode mode, const Fd& pipe_end, int null_flags) {
    if (pipe_end) {
      // dup2 clears close-on-exec on the target, so only 0-2 reach the child.
      posix_spawn_file_actions_adddup2(&s.actions, pipe_end.fd, target);
    } else if (mode != StreamMode::kInherit) {
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", null_flags, 0);
    }
  };
  wire(0, spec.stdin_mode, child_in, O_RDONLY);
  if (spec.log_file) {
    posix_spawn_file_actions_addopen(&s.actions, 1, spec.log_file->c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  } else {
    wire(1, spec.stdout_mode, child_out, O_WRONLY);
    wire(2, spec.stderr_mode, child_err, O_WRONLY);
  }
  // Whatever another thread opened without close-on-exec stays with us.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&s.actions, spec.working_dir->c_str());

  // We ignore SIGPIPE and our threads may block signals; the child starts
  // with the defaults a program expects.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int rc = spec.argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&out.pid, argv[0], &s.actions, &s.attr, argv.data(), envp.data())
               : ::posix_spawn(&out.pid, argv[0], &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) {
    Error e(fmt::format("Failed to start {}", spec.argv[0]), Error::from_errno(rc));
    e.os_code = rc;
    return e;
  }
  return out;
}

// Writes to a pipe whose reader may be gone, without the process-wide SIGPIPE
// disposition mattering: the signal is blocked in this thread for the write,
// and one it raised is consumed before unblocking.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

void fill_status(ProcessResult& r, const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    r.exit_code = info.si_status;
  } else {
    r.term_signal = info.si_status;
    r.core_dumped = info.si_code == CLD_DUMPED;
  }
}

// Reaps the child; blocks until it has ended.
void reap(pid_t pid, int pidfd, ProcessResult& r) {
  siginfo_t info{};
  for (;;) {
    int rc = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED)
                        : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    if (rc == 0) {
      fill_status(r, info);
      return;
    }
    if (errno != EINTR) return;
  }
}

// Polls without blocking whether the child has ended, reaping it if so.
bool try_reap(pid_t pid, ProcessResult& r) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) return false;
  if (info.si_pid == 0) return false;
  fill_status(r, info);
  return true;
}

// Reads what is available now; false at end of stream or on a hard error.
bool drain(Fd& fd, std::string& into, size_t cap) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = into.size() < cap ? cap - into.size() : 0;
      into.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    fd.reset();
    return false;
  }
}

// One reaper thread per detached child: small, since all it does is wait.
struct DetachedOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ProcessResult> result;
};

struct DetachedChild {
  pid_t pid;
  int pidfd;
  Fd input;
  std::string data;
  // Set for a caller that asks how the child ended (spawn_detached_watched).
  std::shared_ptr<DetachedOutcome> outcome;
};

void* reap_detached(void* arg) {
  std::unique_ptr<DetachedChild> c(static_cast<DetachedChild*>(arg));
  if (c->input) {
    size_t off = 0;
    while (off < c->data.size()) {
      ssize_t n = write_no_sigpipe(c->input.fd, c->data.data() + off, c->data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    c->input.reset();
  }
  ProcessResult ended;
  reap(c->pid, c->pidfd, ended);
  if (c->pidfd >= 0) ::close(c->pidfd);
  if (c->outcome) {
    std::lock_guard lock(c->outcome->mu);
    c->outcome->result = ended;
    c->outcome->cv.notify_all();
  }
  return nullptr;
}

// Hands a child to a reaper thread of its own (signals blocked in it, small
// stack). False when no thread could be started.
bool start_reaper(DetachedChild* raw) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The reaper must not take signals meant for the process's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, reap_detached, raw);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace

Result<ProcessResult> run_process(const ProcessSpec& spec) {
  bool pipe_in = spec.stdin_mode == StreamMode::kPipe;
  bool pipe_out = spec.stdout_mode == StreamMode::kPipe && !spec.log_file;
  bool pipe_err = spec.stderr_mode == StreamMode::kPipe && !spec.log_file;
  QF_TRY(child, start_child(spec, pipe_in, pipe_out, pipe_err));
  const bool limited = spec.timeout.count() > 0;
  const auto deadline = Clock::now() + spec.timeout;

  // Without a pidfd (old kernels) the loop polls for the child's end.
  Fd pidfd(pidfd_open(child.pid));
  ProcessResult r;
  bool exited = false;  // the child has ended (not yet reaped when a pidfd told us)
  bool reaped = false;

  std::string_view input = spec.input ? std::string_view(*spec.input) : std::string_view();
  size_t written = 0;
  if (child.pipes.in) {
    if (input.empty()) child.pipes.in.reset();
    else set_nonblocking(child.pipes.in.fd);
  }
  if (child.pipes.out) set_nonblocking(child.pipes.out.fd);
  if (child.pipes.err) set_nonblocking(child.pipes.err.fd);

  while (!exited) {
    pollfd fds[4];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
    if (child.pipes.in) fds[i_in = n++] = {child.pipes.in.fd, POLLOUT, 0};
    if (child.pipes.out) fds[i_out = n++] = {child.pipes.out.fd, POLLIN, 0};
    if (child.pipes.err) fds[i_err = n++] = {child.pipes.err.fd, POLLIN, 0};
    if (pidfd) fds[i_pid = n++] = {pidfd.fd, POLLIN, 0};

    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 60 * 1000));
    }
    if (!pidfd) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0 && errno != EINTR) {
      // Nothing left to wait with: end the child rather than hang on it.
      r.timed_out = true;
      break;
    }
    if (rc > 0) {
      if (i_in >= 0 && fds[i_in].revents) {
        if (fds[i_in].revents & (POLLERR | POLLHUP)) {
          child.pipes.in.reset();  // the child closed its input early
        } else {
          ssize_t w = write_no_sigpipe(child.pipes.in.fd, input.data() + written, input.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR) child.pipes.in.reset();
          if (written == input.size()) child.pipes.in.reset();
        }
      }
      if (i_out >= 0 && fds[i_out].revents) drain(child.pipes.out, r.out, spec.output_cap);
      if (i_err >= 0 && fds[i_err].revents) drain(child.pipes.err, r.err, spec.output_cap);
      if (i_pid >= 0 && fds[i_pid].revents) exited = true;
    }
    if (!pidfd && try_reap(child.pid, r)) exited = reaped = true;
  }

  if (r.timed_out && spec.detach_on_timeout) {
    // Left running: our pipe ends go now (its writes then fail, its reads
    // see the end), and a reaper of its own waits for it.
    child.pipes = ChildPipes{};
    auto c = std::make_unique<DetachedChild>();
    c->pid = child.pid;
    c->pidfd = pidfd.fd;
    DetachedChild* raw = c.release();
    if (start_reaper(raw)) {
      pidfd.fd = -1;  // the reaper closes it
      return r;
    }
    // No thread to wait with: wait here rather than leave a zombie.
    std::unique_ptr<DetachedChild> back(raw);
    back->pidfd = -1;
  } else if (r.timed_out) {
    if (pidfd) pidfd_kill(pidfd.fd, SIGKILL);
    else ::kill(child.pid, SIGKILL);
  }
  // Everything the child wrote before it ended is in the pipe now; a
  // grandchild that kept the pipe open must not hold us here.
  if (child.pipes.out) drain(child.pipes.out, r.out, spec.output_cap);
  if (child.pipes.err) drain(child.pipes.err, r.err, spec.output_cap);
  if (!reaped) reap(child.pid, pidfd.fd, r);
  return r;
}

namespace {

Result<pid_t> start_detached(const ProcessSpec& spec, std::shared_ptr<DetachedOutcome> outcome) {
  bool feed = spec.stdin_mode == StreamMode::kPipe && spec.input && !spec.input->empty();
  ProcessSpec quiet = spec;
  auto calm = [](StreamMode m) { return m == StreamMode::kPipe ? StreamMode::kNull : m; };
  quiet.stdin_mode = feed ? StreamMode::kPipe : calm(spec.stdin_mode);
  quiet.stdout_mode = calm(spec.stdout_mode);
  quiet.stderr_mode = calm(spec.stderr_mode);
  QF_TRY(child, start_child(quiet, feed, false, false));

  auto c = std::make_unique<DetachedChild>();
  c->pid = child.pid;
  c->pidfd = pidfd_open(child.pid);
  c->input = std::move(child.pipes.in);
  if (feed) c->data = *spec.input;
  c->outcome = std::move(outcome);

  DetachedChild* raw = c.release();
  if (!start_reaper(raw)) {
    // No thread to wait: the child still runs; it stays a zombie after it ends
    // rather than being killed for our lack of a thread.
    std::unique_ptr<DetachedChild> back(raw);
    if (back->pidfd >= 0) ::close(back->pidfd);
  }
  return child.pid;
}

}  // namespace

Result<pid_t> spawn_detached(const ProcessSpec& spec) { return start_detached(spec, nullptr); }

Result<DetachedStart> spawn_detached_watched(const ProcessSpec& spec, std::chrono::milliseconds grace,
                                             const std::function<bool(pid_t)>& ready) {
  auto outcome = std::make_shared<DetachedOutcome>();
  QF_TRY(pid, start_detached(spec, outcome));
  DetachedStart start{pid, std::nullopt, false};
  const auto deadline = Clock::now() + grace;
  std::unique_lock lock(outcome->mu);
  while (!outcome->result) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto slice = ready ? std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(20)) : deadline - now;
    if (outcome->cv.wait_for(lock, slice, [&] { return outcome->result.has_value(); })) break;
    if (ready) {
      lock.unlock();
      start.ready = ready(pid);
      lock.lock();
      if (start.ready) break;
    }
  }
  start.ended = outcome->result;
  return start;
}

bool program_exists(const std::string& name) {
  if (name.empty()) return false;
  auto runnable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name);
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string full = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (runnable(full)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<std::string> current_exe_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string path = utf8_lossy(std::string_view(buf, static_cast<size_t>(n)));
  // A replaced executable reads "<path> (deleted)"; the path is what to run,
  // when a file is there again.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

}  // namespace qf
