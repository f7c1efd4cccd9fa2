#pragma once
// A running IPC server in the test process and a plain blocking client that
// writes raw bytes, so that the tests see exactly what goes over the socket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime/runtime.hpp"
#include "daemon/ipc_server/server.hpp"

namespace qf::testing {

namespace fs = std::filesystem;

// A fresh directory removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qf-ipc-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A raw client connection.
struct RawConn {
  int fd = -1;
  std::string pending;
  explicit RawConn(const fs::path& socket) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConn() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // One line without its line feed; "<eof>" at end of stream, "<timeout>".
  std::string line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string out = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return pending.empty() ? "<eof>" : std::exchange(pending, "");
      pending.append(buf, static_cast<size_t>(n));
    }
  }
};

// The server on its own runtime, serving until the end of the test.
struct RunningServer {
  std::unique_ptr<rt::Runtime> rt;
  std::shared_ptr<IpcServerContext> ctx = std::make_shared<IpcServerContext>();
  IpcServerPaths paths;

  // Unless the test names one, the configuration directory is "cfg" beside
  // the socket, inside the test's own directory.
  Status start(const IpcServerPaths& p) {
    paths = p;
    if (ctx->config_dir.empty()) ctx->config_dir = p.socket.parent_path() / "cfg";
    if (!rt) rt = std::move(rt::Runtime::build()).value();
    auto l = bind_ipc_server(p);
    if (!l) return std::move(l).error();
    asio::co_spawn(rt->executor(), serve_ipc(std::move(l).value(), ctx), asio::detached);
    return {};
  }
};

}  // namespace qf::testing
