#include <gtest/gtest.h>

#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/hooks/watch_stream.hpp"
#include "core/ipc/client.hpp"
#include "daemon/ipc_server/connection.hpp"
#include "daemon/ipc_server/idle_connections.hpp"
#include "daemon/ipc_server/stale_socket.hpp"
#include "unit/ipc_server/harness.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RunningServer;
using testing::TempDir;
namespace fs = std::filesystem;

// A listener that does what a broken daemon would.
struct FakeDaemon {
  int fd = -1;
  std::thread t;
  FakeDaemon(const fs::path& path, std::function<void(int)> on_conn) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    t = std::thread([this, on_conn] {
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) on_conn(c);
    });
  }
  ~FakeDaemon() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    t.join();
  }
};

class IpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sock = dir.path / "run" / "daemon.sock";
    setenv("QUILLFERN_IPC_SOCKET", sock.c_str(), 1);
    setenv("QUILLFERN_CONFIG_DIR", (dir.path / "cfg").c_str(), 1);
    unsetenv("QUILLFERN_SOCKET_PATH");
    // The working directory is an empty one of the test's: the server must
    // leave it alone (a relative state path would land there).
    fs::create_directories(dir.path / "cwd");
    cwd_before = fs::current_path();
    fs::current_path(dir.path / "cwd");
    ASSERT_TRUE(server.start(ipc_server_paths()).ok());
  }
  void TearDown() override {
    server.rt.reset();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path / "cwd")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
    fs::current_path(cwd_before);
  }
  TempDir dir;
  fs::path cwd_before;
  fs::path sock;
  RunningServer server;
};

TEST_F(IpcServer, OneConnectionServesLineAfterLine) {
  RawConn c(sock);
  ASSERT_GE(c.fd, 0);
  struct Step {
    std::string send;
    std::string answer;
  } steps[] = {
      {"{\"type\":\"ping\"}\n",
       R"({"type":"Error","payload":{"message":"Malformed request: unknown variant `ping`, expected one of `Ping`, `Status`, `Copy`, `Paste`, `Pair`, `SetEngine`, `Watch`, `NotifyClip` at line 1 column 14"}})"},
      {"{\"payload\":null,\"type\":\"Ping\"}\n", R"({"type":"Pong"})"},
      {"\n", R"({"type":"Error","payload":{"message":"Malformed request: EOF while parsing a value at line 1 column 0"}})"},
      {"  {\"type\":\"SetEngine\",\"payload\":{\"engine\":\"x\"}}\r\n",
       R"({"type":"SetEngineSuccess","payload":{"engine":"x"}})"},
      {"{\"type\":\"Pair\",\"payload\":{\"pin\":\"123456\"}}\n",
       R"({"type":"PairResult","payload":{"success":true,"message":"Synchronized peer registry for 'default' after SAS PIN 123456"}})"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(c.send(s.send));
    EXPECT_EQ(c.line(), s.answer) << s.send;
  }
  // Two requests in one write: two answers in order; a last line without a
  // line feed is served when the client closes its side.
  ASSERT_TRUE(c.send("{\"type\":\"Ping\"}\n{\"type\":\"SetEngine\",\"payload\":{\"engine\":\"y\"}}\n{\"type\":\"Ping\"}"));
  shutdown(c.fd, SHUT_WR);
  EXPECT_EQ(c.line(), R"({"type":"Pong"})");
  EXPECT_EQ(c.line(), R"({"type":"SetEngineSuccess","payload":{"engine":"y"}})");
  EXPECT_EQ(c.line(), R"({"type":"Pong"})");
  EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(IpcServer, FrameLimitCountsTheLineFeed) {
  const std::string ping = R"({"type":"Ping"})";
  auto padded = [&](size_t total) {  // white space before the record, then the line feed
    return std::string(total - ping.size() - 1, ' ') + ping + "\n";
  };
  RawConn c(sock);
  ASSERT_TRUE(c.send(padded(16777216)));
  EXPECT_EQ(c.line(), R"({"type":"Pong"})");
  c.send(padded(16777217));
  EXPECT_EQ(c.line(), R"({"type":"Error","payload":{"message":"IPC request exceeded maximum allowed frame size of 16777216 bytes"}})");
  EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(IpcServer, SilenceClosesTheConnection) {
  RawConn c(sock);
  ASSERT_TRUE(c.send("{\"type\":\"Ping\"}\n"));
  EXPECT_EQ(c.line(), R"({"type":"Pong"})");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send("{\"type\":"));  // half a line, then nothing
  EXPECT_EQ(c.line(10s), "<eof>");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 7s);
}

// Polls `cond` for up to 10 s.
template <class F>
bool within_10s(F cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A watcher that leaves frees its descriptor without waiting for an event to
// write (there may never be one); Watch streams beyond the cap are refused
// with an answer, and Ping is served all the while.
TEST_F(IpcServer, DepartedWatchersAreClosedAndTheCapHolds) {
  const std::string watch = R"({"type":"Watch","payload":{"prefixes":[]}})" "\n";
  const std::string subscribed = R"({"type":"WatchSubscribed","payload":{"mesh":"default","disposition":"keep"}})";
  auto open_streams = [&] { return server.ctx->watch_streams.load(); };
  for (int i = 0; i < 3; ++i) {
    RawConn w(sock);
    ASSERT_TRUE(w.send(watch));
    ASSERT_EQ(w.line(), subscribed);
    EXPECT_GE(open_streams(), 1u);
  }
  EXPECT_TRUE(within_10s([&] { return open_streams() == 0; }));
  EXPECT_TRUE(within_10s([] {
    auto& subs = watch_subscriptions();
    std::lock_guard lock(subs.mu);
    return subs.list.empty();
  }));

  std::vector<std::unique_ptr<RawConn>> watchers;
  for (size_t i = 0; i < kMaxWatchStreams; ++i) {
    watchers.push_back(std::make_unique<RawConn>(sock));
    ASSERT_TRUE(watchers.back()->send(watch));
    ASSERT_EQ(watchers.back()->line(), subscribed) << i;
  }
  RawConn extra(sock);
  ASSERT_TRUE(extra.send(watch));
  EXPECT_EQ(extra.line(),
            R"({"type":"Error","payload":{"message":"Too many watch streams open (limit 64); stop one and try again"}})");
  EXPECT_EQ(extra.line(), "<eof>");
  RawConn ping(sock);
  ASSERT_TRUE(ping.send("{\"type\":\"Ping\"}\n"));
  EXPECT_EQ(ping.line(), R"({"type":"Pong"})");

  // A watcher that writes after Watch is not answered, and still noticed when it goes.
  ASSERT_TRUE(watchers.back()->send("{\"type\":\"Ping\"}\n"));
  EXPECT_EQ(watchers.back()->line(300ms), "<timeout>");
  watchers.pop_back();
  ASSERT_TRUE(within_10s([&] { return open_streams() == kMaxWatchStreams - 1; }));
  RawConn again(sock);
  ASSERT_TRUE(again.send(watch));
  EXPECT_EQ(again.line(), subscribed);
}

// Clients that connect and say nothing may fill every descriptor the process
// has; the ones that waited longest make room, so a Ping is answered without
// waiting for the idle cut.
TEST(IdleConnections, TheLongestWaitingAreShutFirst) {
  IdleConnections idle;
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  uint64_t first = idle.add(a[0]);
  {
    IdleTicket second(idle, b[0]);
    EXPECT_EQ(idle.size(), 2u);
    EXPECT_EQ(idle.evict_oldest(1), 1u);
    char c;
    EXPECT_EQ(recv(a[1], &c, 1, 0), 0);  // the peer sees the end of the stream
    pollfd p{b[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);        // the younger one is untouched
  }
  EXPECT_EQ(idle.size(), 0u);            // the ticket went with its wait
  idle.remove(first);                    // already gone: nothing happens
  EXPECT_EQ(idle.evict_oldest(5), 0u);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST_F(IpcServer, ClientRoundTripAndItsErrors) {
  auto rt = std::move(rt::Runtime::build()).value();
  auto ask = [&](ipc::IpcRequest r) { return rt->block_on(ipc::send_ipc_request(r)); };
  auto pong = ask(ipc::req::Ping{});
  ASSERT_TRUE(pong.ok()) << pong.error().message;
  EXPECT_TRUE(std::holds_alternative<ipc::resp::Pong>(*pong));
  // An Error answer is a successful call.
  auto err = ask(ipc::req::NotifyClip{"abc", "", std::nullopt});
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(std::get<ipc::resp::Error>(*err).message, "Clip 'abc' not found in vault [default]");

  // The override is trimmed; blank falls through to the second variable,
  // then to the per-user default.
  setenv("QUILLFERN_IPC_SOCKET", ("  " + sock.string() + "\t").c_str(), 1);
  EXPECT_TRUE(ask(ipc::req::Ping{}).ok());
  setenv("QUILLFERN_IPC_SOCKET", "   ", 1);
  setenv("QUILLFERN_SOCKET_PATH", sock.c_str(), 1);
  EXPECT_TRUE(ask(ipc::req::Ping{}).ok());
  setenv("QUILLFERN_SOCKET_PATH", "", 1);
  EXPECT_EQ(ipc::client_socket_path(), fmt::format("/tmp/quillfern-{}.sock", getuid()));

  auto missing = dir.path / "nobody.sock";
  setenv("QUILLFERN_IPC_SOCKET", missing.c_str(), 1);
  auto r = ask(ipc::req::Ping{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to connect to daemon IPC socket at " + missing.string());
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->os_code, ENOENT);
}

TEST(IpcClient, BrokenDaemons) {
  TempDir dir;
  auto path = dir.path / "fake.sock";
  setenv("QUILLFERN_IPC_SOCKET", path.c_str(), 1);
  auto rt = std::move(rt::Runtime::build()).value();
  struct Case {
    std::function<void(int)> daemon;
    std::string message;
    std::string cause;
  } cases[] = {
      {[](int c) {
         // Takes the request, then hangs up without an answer.
         char buf[64];
         (void)!recv(c, buf, sizeof buf, 0);
         close(c);
       },
       "Invalid response from IPC daemon", "EOF while parsing a value at line 1 column 0"},
      {[](int c) {
         std::string huge(16777217, ' ');
         send(c, huge.data(), huge.size(), MSG_NOSIGNAL);
         close(c);
       },
       "IPC response exceeded maximum frame limit of 16777216 bytes", ""},
      {[](int c) {
         std::string at_limit = std::string(16777216 - 16, ' ') + "{\"type\":\"Pong\"}\n";
         send(c, at_limit.data(), at_limit.size(), MSG_NOSIGNAL);
         close(c);
       },
       "", ""},
      {[](int c) {
         // The last line may end with the stream instead of a line feed.
         char buf[64];
         (void)!recv(c, buf, sizeof buf, 0);
         (void)!send(c, "{\"type\":\"Pong\"}", 15, MSG_NOSIGNAL);
         close(c);
       },
       "", ""},
      {[](int c) {
         // Answer, then more lines the client must not wait for.
         std::string two = "{\"type\":\"Error\",\"payload\":{\"message\":\"x\"}}\n{\"type\":\"Pong\"}\n";
         send(c, two.data(), two.size(), MSG_NOSIGNAL);
         std::this_thread::sleep_for(200ms);
         close(c);
       },
       "", ""},
      {[](int c) {
         std::this_thread::sleep_for(6s);
         close(c);
       },
       "Timed out reading from daemon IPC socket", ""},
  };
  for (auto& c : cases) {
    fs::remove(path);
    FakeDaemon d(path, c.daemon);
    auto r = rt->block_on(ipc::send_ipc_request(ipc::req::Ping{}));
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    if (!c.cause.empty()) {
      ASSERT_TRUE(r.error().cause);
      EXPECT_EQ(r.error().cause->message, c.cause);
    }
  }
}

// Descriptors 3 and up that would leak into a child process, less those the
// test process was started with.
std::vector<int> inheritable_fds_raw() {
  std::vector<int> out;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::stoi(e->d_name);
    int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && fd != dirfd(d) && flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
  }
  closedir(d);
  return out;
}
const std::vector<int> g_fds_at_start = inheritable_fds_raw();
std::vector<int> inheritable_fds() {
  auto out = inheritable_fds_raw();
  std::erase_if(out, [](int fd) {
    return std::find(g_fds_at_start.begin(), g_fds_at_start.end(), fd) != g_fds_at_start.end();
  });
  return out;
}

TEST_F(IpcServer, EveryDescriptorIsCloseOnExec) {
  RawConn c(sock);
  ASSERT_TRUE(c.send("{\"type\":\"Ping\"}\n"));
  EXPECT_EQ(c.line(), R"({"type":"Pong"})");  // the server's end of it is open now
  EXPECT_EQ(inheritable_fds(), std::vector<int>{});

  // The client's socket, seen from a daemon that looks while it is connected.
  auto path = dir.path / "fake.sock";
  setenv("QUILLFERN_IPC_SOCKET", path.c_str(), 1);
  std::vector<int> seen{-1};
  {
    FakeDaemon d(path, [&](int conn) {
      seen = inheritable_fds();
      std::erase(seen, conn);  // the fake's own accept() end
      char buf[64];
      (void)!recv(conn, buf, sizeof buf, 0);
      (void)!send(conn, "{\"type\":\"Pong\"}\n", 16, MSG_NOSIGNAL);
      close(conn);
    });
    auto rt = std::move(rt::Runtime::build()).value();
    ipc::IpcRequest ping = ipc::req::Ping{};
    EXPECT_TRUE(rt->block_on(ipc::send_ipc_request(ping)).ok());
  }
  EXPECT_EQ(seen, std::vector<int>{});
}

TEST(IpcServerStart, SecondInstanceGivesUpWhileTheFirstServes) {
  TempDir dir;
  setenv("QUILLFERN_IPC_SOCKET", (dir.path / "daemon.sock").c_str(), 1);
  RunningServer first;
  ASSERT_TRUE(first.start(ipc_server_paths()).ok());
  auto t0 = std::chrono::steady_clock::now();
  auto second = bind_ipc_server(ipc_server_paths());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message,
            "Another quillfern daemon instance holds exclusive lock on " + (dir.path / "daemon.lock").string());
  EXPECT_GT(took, 900ms);
  EXPECT_LT(took, 2s);
  RawConn c(dir.path / "daemon.sock");
  c.send("{\"type\":\"Ping\"}\n");
  EXPECT_EQ(c.line(), R"({"type":"Pong"})");
}

TEST(IpcServerStart, WhatLiesAtTheSocketPath) {
  TempDir dir;
  auto paths = [&](fs::path p) {
    IpcServerPaths s;
    s.socket = s.link = p;
    s.lock = p;
    s.lock.replace_extension("lock");
    s.override_given = true;
    return s;
  };
  // A stale socket of ours is replaced.
  auto stale = dir.path / "stale.sock";
  {
    auto l = bind_ipc_server(paths(stale));
    ASSERT_TRUE(l.ok());
  }
  ASSERT_TRUE(fs::is_socket(stale));
  RunningServer s;
  ASSERT_TRUE(s.start(paths(stale)).ok());
  RawConn c(stale);
  c.send("{\"type\":\"Ping\"}\n");
  EXPECT_EQ(c.line(), R"({"type":"Pong"})");

  // A regular file or a directory is refused and left alone.
  auto file = dir.path / "file.sock";
  std::ofstream(file) << "keep";
  auto r = bind_ipc_server(paths(file));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Refusing to unlink IPC path " + file.string() + ": existing entry is neither a socket nor a symlink");
  EXPECT_TRUE(fs::is_regular_file(file));
  fs::create_directory(dir.path / "d.sock");
  EXPECT_FALSE(remove_stale_ipc_socket(dir.path / "d.sock").ok());

  // 108 bytes do not fit a socket address.
  auto dir108 = dir.path / std::string(40, 'd');
  fs::create_directories(dir108);
  auto long_path = dir108 / std::string(108 - dir108.string().size() - 1, 's');
  ASSERT_EQ(long_path.string().size(), 108u);
  mode_t before = umask(022);
  auto tl = bind_ipc_server(paths(long_path));
  ASSERT_FALSE(tl.ok());
  EXPECT_EQ(tl.error().message, "Failed to bind IPC socket at " + long_path.string());
  EXPECT_EQ(umask(before), 022u);
}

TEST(IpcServerStart, ModesAndDirectories) {
  TempDir dir;
  // umask 000: the socket is still 0600, the lock file too. The process's
  // own umask comes back at the end, whatever happens.
  struct RestoreUmask {
    mode_t old = umask(0);
    ~RestoreUmask() { umask(old); }
  } restore_umask;
  auto in_new = dir.path / "a" / "b" / "daemon.sock";
  setenv("QUILLFERN_IPC_SOCKET", in_new.c_str(), 1);
  RunningServer s;
  ASSERT_TRUE(s.start(ipc_server_paths()).ok());
  struct stat st;
  ASSERT_EQ(stat(in_new.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path / "a" / "b" / "daemon.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory made here is private; no link is made with an override.
  ASSERT_EQ(stat(in_new.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing shared directory keeps its mode (think /tmp).
  auto shared = dir.path / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  setenv("QUILLFERN_IPC_SOCKET", (shared / "x.sock").c_str(), 1);
  RunningServer s2;
  ASSERT_TRUE(s2.start(ipc_server_paths()).ok());
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(stat((shared / "x.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A lock path that is a symbolic link is refused.
  auto trap = dir.path / "trap";
  fs::create_directory(trap);
  fs::create_symlink(dir.path / "elsewhere", trap / "t.lock");
  setenv("QUILLFERN_IPC_SOCKET", (trap / "t.sock").c_str(), 1);
  auto r = bind_ipc_server(ipc_server_paths());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to open daemon lock file " + (trap / "t.lock").string() + " with O_NOFOLLOW");
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
}

TEST(IpcServerStart, RuntimeDirectoryAndTheTmpLink) {
  // The real /tmp link of this uid is shared with anything else running
  // here: keep whatever is there and put it back.
  TempDir dir;
  unsetenv("QUILLFERN_IPC_SOCKET");
  unsetenv("QUILLFERN_SOCKET_PATH");
  setenv("QUILLFERN_RUNTIME_DIR", (dir.path / "rt").c_str(), 1);
  auto paths = ipc_server_paths();
  EXPECT_EQ(paths.socket, dir.path / "rt" / "daemon.sock");
  EXPECT_EQ(paths.lock, dir.path / "rt" / "daemon.lock");
  EXPECT_EQ(paths.link, fs::path(fmt::format("/tmp/quillfern-{}.sock", getuid())));
  // Without a usable runtime directory the socket itself lies at the link path.
  std::ofstream(dir.path / "not-a-dir") << "x";
  setenv("QUILLFERN_RUNTIME_DIR", (dir.path / "not-a-dir").c_str(), 1);
  auto fallback = ipc_server_paths();
  EXPECT_EQ(fallback.socket, fs::path(fmt::format("/tmp/quillfern-{}.sock", getuid())));
  EXPECT_EQ(fallback.link, fallback.socket);
  EXPECT_EQ(fallback.lock, fs::path(fmt::format("/tmp/quillfern-{}.lock", getuid())));
  setenv("QUILLFERN_RUNTIME_DIR", (dir.path / "rt").c_str(), 1);

  // Bind with a link path of our own instead of the shared one.
  paths.link = dir.path / "link.sock";
  fs::create_symlink("/nonexistent-old-target", paths.link);  // an old link of ours is replaced
  RunningServer s;
  ASSERT_TRUE(s.start(paths).ok());
  EXPECT_EQ(fs::read_symlink(paths.link), paths.socket);
  RawConn c(paths.link);
  c.send("{\"type\":\"Ping\"}\n");
  EXPECT_EQ(c.line(), R"({"type":"Pong"})");
}

}  // namespace
}  // namespace qf
