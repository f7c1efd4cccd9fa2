/*
 * Runs real programs such as /bin/sh, cat and sleep to check how child processes are started, fed,
 * timed out and collected. Small helpers build a ProcessSpec, a test sets the fields it is about,
 * and the result's output, exit status, signal and elapsed time are then compared with what the
 * script must have produced. Time limits are chosen to lie between the correct duration and the
 * one a stuck runner would show. Several tests read /proc, so they need Linux. Signal and
 * environment changes made here act on the whole test process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/process.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

ProcessSpec argv(std::vector<std::string> a) {
  ProcessSpec spec;
  spec.argv = std::move(a);
  return spec;
}
ProcessSpec sh(std::string script) { return argv({"/bin/sh", "-c", std::move(script)}); }
ProcessSpec piped(std::vector<std::string> a, std::string input) {
  ProcessSpec spec = argv(std::move(a));
  spec.input = std::move(input);
  spec.stdin_mode = StreamMode::kPipe;
  return spec;
}

TEST(RunProcess, CapturesStreamsAndStatus) {
  auto r = run_process(sh("printf out; printf err >&2; exit 3"));
  // A non-zero exit is still an ok() result: ok() says that the child was run, while success()
  // turns false because of status 3.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(RunProcess, FeedsLargeInputWhileReadingLargeOutput) {
  // Both directions well beyond a pipe buffer: a runner that writes all input
  // before reading would deadlock here.
  std::string big(4u << 20, 'x');
  // A NUL inside the data shows that both directions carry bytes by length. Treated as a C string,
  // the text would end after 123 bytes.
  big[123] = '\0';
  ProcessSpec spec = piped({"cat"}, big);
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, big);
}

TEST(RunProcess, ChildThatIgnoresInputDoesNotHangOrKillUs) {
  // `true` exits without reading, and 1 MiB does not fit a default Linux pipe, so the writer meets
  // a closed read end. The default action of the resulting SIGPIPE would end the test program
  // itself.
  ProcessSpec spec = piped({"true"}, std::string(1u << 20, 'y'));
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
}

TEST(RunProcess, TimeOutKillsAndReaps) {
  // `exec` turns the shell into sleep, so the one process killed is also the one holding the
  // output pipe. "early" is written before that and must survive the time-out.
  auto spec = sh("printf early; exec sleep 30");
  spec.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process(spec);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->out, "early");
  // Far above the 300 ms limit and far below the 30 s sleep, so only a runner that waits for the
  // child fails.
  EXPECT_LT(took, 5s);
  // Reaped: no child of ours is left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // With a living child waitpid would return 0, and with a zombie its pid. ECHILD means this
  // process has no children at all, so a child left by other code in the process would show up
  // here too.
  EXPECT_EQ(errno, ECHILD);
}

// A child left running at the time-out: we return at the time-out, it goes
// on, and once it ends our reaper collects it (no zombie stays behind).
TEST(RunProcess, DetachOnTimeOutLeavesTheChildRunningAndReapsIt) {
  // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer to
  // a literal.
  char dir[] = "/tmp/qf-detach-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pid_file = std::string(dir) + "/pid";
  // `$$` is the shell's pid and `exec` keeps it, so the file names the process that goes on
  // sleeping.
  auto spec = sh("echo $$ > " + pid_file + "; exec sleep 1");
  spec.timeout = 200ms;
  spec.detach_on_timeout = true;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  // Below the child's 1 s sleep, so a runner that waited for its end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would pass as well,
  // which is why the state is read from /proc below.
  EXPECT_EQ(::kill(pid, 0), 0) << "still running right after the time-out";
  // Gone for good (reaped, not a zombie) a while after it ended.
  auto state = [&] {
    // The line starts with pid, name in brackets and state. Splitting at blanks works because
    // "(sleep)" has none. A zombie reads as "Z", so "gone" is returned only once the entry can't
    // be read.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_s, comm, st;
    if (!(stat >> pid_s >> comm >> st)) return std::string("gone");
    return st;
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (state() != "gone" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(state(), "gone");
  std::filesystem::remove_all(dir);
}

// A NUL would cut an argument or value short: the start is refused.
TEST(RunProcess, NulInArgumentOrVariableIsRefused) {
  // The length 8 is needed: without it the string would be built up to the NUL and hold just "echo
  // a".
  auto in_arg = sh(std::string("echo a\0b", 8));
  auto in_env = sh("true");
  in_env.env_set = {{"QF_V", std::string("x\0y", 3)}};
  for (auto* spec : {&in_arg, &in_env}) {
    auto r = run_process(*spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code, EINVAL);
  }
}

TEST(RunProcess, GrandchildHoldingThePipeDoesNotHoldUs) {
  // The background sleep inherits the output pipe and keeps it open for 30 s after the shell has
  // exited. A runner waiting for end of file would sit there until the 10 s time-out; the shell's
  // own end has to be enough.
  auto spec = sh("printf hi; sleep 30 & exit 0");
  spec.timeout = 10s;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "hi");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(RunProcess, OutputBeyondTheCapIsDropped) {
  auto spec = sh("head -c 100000 /dev/zero");
  spec.output_cap = 1000;
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  // head ends with 0, so it could write all 100000 bytes. The cap limits what is kept, not what
  // the child may write.
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 1000u);
}

TEST(RunProcess, MissingProgramFailsWithEnoent) {
  // One bare name, which needs a search on PATH, and one absolute path: both must report the same
  // error code.
  for (std::string prog : {"qf-no-such-program-xyz", "/nonexistent/qf-prog"}) {
    auto r = run_process(argv({prog}));
    ASSERT_FALSE(r.ok()) << prog;
    EXPECT_EQ(r.error().os_code, ENOENT) << prog;
  }
  // An empty argv names no program and is an error too.
  EXPECT_FALSE(run_process(ProcessSpec{}).ok());
}

TEST(RunProcess, ArgvIsNeverAShellString) {
  auto r = run_process(argv({"printf", "%s|", "a b", "$(echo no)", ";x"}));
  ASSERT_TRUE(r.ok());
  // printf repeats its format for each argument, hence three bars. A shell would have replaced
  // `$(echo no)` with "no" and split the command at the semicolon.
  EXPECT_EQ(r->out, "a b|$(echo no)|;x|");
}

TEST(RunProcess, ChildGetsOnlyStdioAndDefaultSignals) {
  // An fd of ours without close-on-exec must still not reach the child, and
  // our ignored SIGPIPE must not be inherited.
  int leaked = dup(2);
  ASSERT_GE(leaked, 3);
  // Caught signals fall back to their default at exec, but ignored ones stay ignored, so the
  // child's setting has to be reset explicitly.
  signal(SIGPIPE, SIG_IGN);
  auto r = run_process(sh("ls /proc/self/fd | sort -n | tr '\\n' ' '; "
                          "grep SigIgn /proc/self/status"));
  ASSERT_TRUE(r.ok());
  // 0-2 plus the fd ls itself opens for the directory.
  EXPECT_EQ(r->out.substr(0, 8), "0 1 2 3 ") << r->out;
  EXPECT_EQ(r->out.find(" 4 "), std::string::npos) << r->out;
  auto at = r->out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // The mask is hexadecimal and signal n has bit n - 1: SIGPIPE is 13 on Linux, so its bit is
  // 0x1000. The 8 skips "SigIgn:" and the tab.
  unsigned long long ignored = std::stoull(r->out.substr(at + 8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
  close(leaked);
}

TEST(RunProcess, EnvironmentAndWorkingDirectory) {
  setenv("QF_TEST_DROP", "1", 1);
  setenv("QF_TEST_KEEP", "k", 1);
  // `${VAR-unset}` without a colon gives "unset" only for a variable that doesn't exist; an empty
  // one would print nothing. QF_TEST_KEEP is not in the spec, so it shows that the rest of the
  // environment is inherited.
  auto spec = sh("printf '%s|%s|%s|' \"${QF_TEST_DROP-unset}\" \"$QF_TEST_KEEP\" \"$QF_TEST_NEW\"; pwd");
  spec.env_unset = {"QF_TEST_DROP"};
  spec.env_set = {{"QF_TEST_NEW", "n=1"}};
  spec.working_dir = "/tmp";
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "unset|k|n=1|/tmp\n");
}

TEST(SpawnDetached, RunsInItsOwnSessionAndIsReaped) {
  auto dir = std::filesystem::temp_directory_path() / ("qf-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto log = (dir / "log").string();
  // Field 6 of the stat line is the session id. For a session leader it equals its own pid, so the
  // log must contain the pid that spawn_detached returned.
  ProcessSpec spec = piped({"/bin/sh", "-c", "cat; cut -d' ' -f6 /proc/$$/stat; echo err >&2"}, "fed\n");
  spec.new_session = true;
  spec.log_file = log;
  auto pid = spawn_detached(spec);
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  // The reaper thread collects it: the pid stops existing as a zombie.
  for (int i = 0; i < 200 && kill(*pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  // kill also succeeds on a zombie, so a failure here means the child was collected, not just that
  // it ended. The wait above lasts about 4 s at most.
  EXPECT_NE(kill(*pid, 0), 0);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "fed\n" + std::to_string(*pid) + "\nerr\n");
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

// The watched start ends at the child's end, at its sign of readiness, or at
// the bound, whichever comes first.
TEST(SpawnDetached, WatchedStartEndsAtTheEndTheSignOrTheBound) {
  auto dir = std::filesystem::temp_directory_path() / ("qf-watch-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto sign = dir / "up";
  auto up = [&](pid_t) { return std::filesystem::exists(sign); };
  struct Case {
    std::string script;
    bool ended, ready;
  } cases[] = {
      {"sleep 0.3; exit 4", true, false},
      {"sleep 0.3; touch '" + sign.string() + "'; sleep 30", false, true},
      {"sleep 30", false, false},
  };
  for (const auto& c : cases) {
    // The file left by the second case would make the third one look ready at once.
    std::filesystem::remove(sign);
    const auto t0 = std::chrono::steady_clock::now();
    auto started = spawn_detached_watched(sh(c.script), 6s, up);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(started->ended.has_value(), c.ended) << c.script;
    EXPECT_EQ(started->ready, c.ready) << c.script;
    if (c.ended) {
      EXPECT_EQ(started->ended->exit_code, 4);
    }
    // The first two scripts act after 0.3 s, so an earlier return would mean that nothing was
    // waited for. The third gives no sign and must use the full 6 s.
    EXPECT_GE(took, c.ended || c.ready ? 250ms : 6s) << c.script;
    if (c.ended || c.ready) {
      EXPECT_LT(took, 5s) << c.script;  // not held to the bound
    }
    // The last two cases return while their `sleep 30` is still running.
    if (!started->ended) kill(started->pid, SIGKILL);
  }
  std::filesystem::remove_all(dir);
}

TEST(ProgramExists, LooksOnPath) {
  EXPECT_TRUE(program_exists("sh"));
  EXPECT_TRUE(program_exists("/bin/sh"));
  EXPECT_FALSE(program_exists("qf-no-such-program-xyz"));
  // Directories usually carry execute bits too, so a check of permissions alone would accept this
  // one.
  EXPECT_FALSE(program_exists("/tmp"));
  EXPECT_FALSE(program_exists(""));
}

}  // namespace
}  // namespace qf
