#pragma once
// The one way to run a child process: an argv (never a shell string), pipes
// for the streams we want, close-on-exec everywhere else, a time-out after
// which the child is killed, and always reaped.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qf {

enum class StreamMode {
  kNull,     // /dev/null
  kPipe,     // captured (stdout/stderr) or fed from `input` (stdin)
  kInherit,  // the parent's own stream
};

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on this process's PATH when it has no "/"
  std::optional<std::string> input;  // written to stdin when stdin is kPipe, then closed
  StreamMode stdin_mode = StreamMode::kNull;
  StreamMode stdout_mode = StreamMode::kPipe;
  StreamMode stderr_mode = StreamMode::kPipe;
  // Zero or less means no limit: only for the few waits that must not be cut short.
  std::chrono::milliseconds timeout{5000};
  // Captured output beyond this many bytes is dropped (the child keeps running).
  size_t output_cap = 16u << 20;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  std::optional<std::string> working_dir;
  // A new session (setsid): the child outlives the parent's terminal.
  bool new_session = false;
  // When set, standard output and standard error both append to this file
  // (created 0600 when missing), whatever their modes say: the log of a
  // background child.
  std::optional<std::string> log_file;
  // At the time-out the child is left running instead of killed: our pipe
  // ends are closed and a detached reaper collects it when it ends (commands
  // of the user's whose run may outlast our wait for them).
  bool detach_on_timeout = false;
};

struct ProcessResult {
  int exit_code = -1;    // when it exited normally
  int term_signal = 0;   // when a signal ended it
  bool core_dumped = false;  // with term_signal: a core was written
  bool timed_out = false;  // killed by us at the time-out (or left running, see detach_on_timeout)
  std::string out;
  std::string err;
  bool success() const { return !timed_out && term_signal == 0 && exit_code == 0; }
};

// Runs to completion (or the time-out). Fails only when the child cannot be
// started (e.g. the program is not found: os_code ENOENT; a NUL byte in an
// argument or a variable, which would silently cut it: os_code EINVAL). Blocks the calling
// thread (coroutines call it through rt::run_blocking). Output is collected
// until the child ends; a grandchild that keeps the pipe open is not waited
// for.
Result<ProcessResult> run_process(const ProcessSpec& spec);

// Starts a child that we do not wait for (a detached daemon, a clipboard
// owner that stays to serve its selection). Its streams are /dev/null unless
// the ProcessSpec says kInherit (or names a log_file); a kPipe stdin is fed `input`
// by the background thread that also reaps the child, so that no zombie stays
// behind in a long-running process. The time-out does not apply.
Result<pid_t> spawn_detached(const ProcessSpec& spec);

// spawn_detached, then a wait of at most `grace` for the child's end: how it
// ended when it did (a child that dies at once), else nothing. With `ready`,
// the wait also ends as soon as ready(pid) says yes (asked every 20 ms): a
// child that tells, in a file of its own, that it has come up.
struct DetachedStart {
  pid_t pid = 0;
  std::optional<ProcessResult> ended;
  bool ready = false;
};
Result<DetachedStart> spawn_detached_watched(const ProcessSpec& spec, std::chrono::milliseconds grace,
                                             const std::function<bool(pid_t)>& ready = {});

// True when the program can be found on PATH (or the path is executable).
bool program_exists(const std::string& name);

// The absolute path of the running executable (/proc/self/exe), or nothing.
std::optional<std::string> current_exe_path();

}  // namespace qf
