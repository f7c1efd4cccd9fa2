/*
 * Checks how the daemon is found, started and restarted by reading the order of side effects from
 * one shared log file. Fake programs placed first in PATH and a listener thread on a Unix socket
 * each append a line there, so an exact string comparison shows both what ran and what did not.
 * The fixture sets up the directory, scripts and environment first; a test then calls listen()
 * before the function under test, and the teardown stops the thread. The last test checks the
 * process pattern alone.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/ipc/daemon_control.hpp"

namespace qf::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fake systemctl, pkill and daemon executable that log their argv, and a
// fake socket that logs each connection ("ping") and answers as told.
class DaemonControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qf-dctl-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directory(dir / "bin");
    // Must be set before the first script() call, which writes this path into the script text.
    log = dir / "log";
    // The status is expanded when the script runs, so a test can change it through the
    // environment; unset, the service start fails with 1.
    script("systemctl", "exit ${FAKE_SYSTEMCTL_STATUS:-1}");
    script("pkill", "exit 1");
    script("fake-exe", "exit 0");
    setenv("PATH", ((dir / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
    unsetenv("QUILLFERN_CONFIG_DIR");
    unsetenv("QUILLFERN_IPC_SOCKET");
    // The second socket variable: restart_daemon only steps back for the first.
    setenv("QUILLFERN_SOCKET_PATH", (dir / "d.sock").c_str(), 1);
    rt = std::move(rt::Runtime::build()).value();
  }
  void TearDown() override {
    // The thread appends to the log and uses this object, so it is joined before the directory
    // goes.
    stop_listener();
    fs::remove_all(dir);
  }
  void script(const std::string& name, const std::string& tail) {
    auto p = dir / "bin" / name;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> " << log.string() << "\n" << tail << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  void listen(bool answer_pong) {
    lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (dir / "d.sock").c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(lfd, 8);
    listener = std::thread([this, answer_pong] {
      for (;;) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        // Logged on accept, before anything is read, so a connection counts even if the client
        // sends nothing.
        std::ofstream(log, std::ios::app) << "ping\n";
        char buf[256];
        (void)!recv(c, buf, sizeof buf, 0);
        if (answer_pong) (void)!send(c, "{\"type\":\"Pong\"}\n", 16, MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  void stop_listener() {
    if (lfd >= 0) {
      // Wakes the thread blocked in accept(), which then fails and ends the loop; without that the
      // join below could hang.
      shutdown(lfd, SHUT_RDWR);
      close(lfd);
      lfd = -1;
    }
    if (listener.joinable()) listener.join();
  }
  // Detached processes log in their own time, so this retries for about 2 s (100 times 20 ms)
  // until enough lines exist. With 0 it returns the first read, and on timeout whatever is there,
  // so the caller's comparison shows the difference.
  std::string read_log(size_t want_lines = 0) {
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string s = ss.str();
      if (static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= want_lines) return s;
      std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir, log;
  int lfd = -1;
  std::thread listener;
  std::unique_ptr<rt::Runtime> rt;
};

TEST_F(DaemonControl, NoDaemonNoServiceStartsADetachedDaemonAtOnce) {
  listen(false);
  auto exe = (dir / "bin" / "fake-exe").string();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rt->block_on(ensure_daemon_running_with(exe)), DaemonStart::kStarted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(read_log(3), "ping\nsystemctl --user start quillfern\nfake-exe daemon\n");
  // The fake daemon never answers: the wait gives up at its limit.
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt->block_on(wait_for_daemon(300ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST_F(DaemonControl, ServiceStartedButSilentStillGetsADetachedDaemon) {
  listen(false);
  setenv("FAKE_SYSTEMCTL_STATUS", "0", 1);
  auto exe = (dir / "bin" / "fake-exe").string();
  rt->block_on(ensure_daemon_running_with(exe));
  // The second ping is the check after systemctl reported success; it gets no answer, so the
  // executable is started as well.
  EXPECT_EQ(read_log(4), "ping\nsystemctl --user start quillfern\nping\nfake-exe daemon\n");
  unsetenv("FAKE_SYSTEMCTL_STATUS");
}

TEST_F(DaemonControl, ARunningDaemonIsOnlyPinged) {
  listen(true);
  EXPECT_EQ(rt->block_on(ensure_daemon_running_with((dir / "bin" / "fake-exe").string())),
            DaemonStart::kAnswering);
  // Gives a wrongly started process time to log, since read_log() without a count does not wait.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_log(), "ping\n");
  // A limit of zero still makes one attempt.
  EXPECT_TRUE(rt->block_on(wait_for_daemon(0ms)));
}

TEST_F(DaemonControl, RestartKillsOnlyThisUsersDaemonsThenEnsures) {
  listen(true);
  rt->block_on(restart_daemon());
  // Both fake commands exit with 1 here, yet the sequence goes on to the ping.
  EXPECT_EQ(read_log(3), fmt::format("pkill -U {} -f ^/[^ ]*/quillfern .*daemon\n"
                                     "systemctl --user restart quillfern\nping\n",
                                     getuid()));
}

TEST_F(DaemonControl, RestartDoesNothingUnderATestOverride) {
  listen(true);
  for (const char* var : {"QUILLFERN_CONFIG_DIR", "QUILLFERN_IPC_SOCKET"}) {
    setenv(var, "", 1);
    bool migrated = false;
    rt->block_on(restart_daemon([&] { migrated = true; }));
    EXPECT_FALSE(migrated);
    unsetenv(var);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_log(), "");
}

// A private configuration (a test's, a second node's) only asks whether a
// daemon answers: history, pair, status and version never start one there,
// which would take the default ports.
TEST_F(DaemonControl, APrivateConfigurationNeverStartsADaemon) {
  listen(false);
  setenv("QUILLFERN_CONFIG_DIR", (dir / "cfg").c_str(), 1);
  EXPECT_EQ(rt->block_on(ensure_daemon_running()), DaemonStart::kNotStarted);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_log(), "ping\n");
  unsetenv("QUILLFERN_CONFIG_DIR");
}

TEST(DaemonProcessPattern, MatchesOnlyAbsoluteDaemonCommandLines) {
  // The extended grammar is used because pkill reads its pattern as an extended regular
  // expression.
  std::regex re(kDaemonProcessPattern, std::regex::extended);
  struct Case {
    const char* cmdline;
    bool match;
  } cases[] = {
      {"/usr/bin/quillfern daemon", true},
      {"/home/u/.local/bin/quillfern --port 5300 daemon", true},
      {"quillfern daemon", false},
      {"./quillfern daemon", false},
      {"/usr/bin/quillfern-desktop daemon", false},
      {"/usr/bin/quillfern tray", false},
  };
  // A search, as pkill does, so the anchor in the pattern must do the work: "./quillfern daemon"
  // fails at its first character, and "quillfern-desktop" fails because a space has to follow
  // "quillfern".
  for (const auto& c : cases) EXPECT_EQ(std::regex_search(c.cmdline, re), c.match) << c.cmdline;
}

}  // namespace
}  // namespace qf::ipc
