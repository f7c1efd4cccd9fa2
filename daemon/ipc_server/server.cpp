#include "daemon/ipc_server/server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/config/paths.hpp"
#include "core/ipc/client.hpp"
#include "core/ipc/line_io.hpp"
#include "daemon/ipc_server/connection.hpp"
#include "daemon/ipc_server/stale_socket.hpp"

namespace qf {

namespace {

constexpr int kLockTries = 20;
constexpr std::chrono::milliseconds kLockPause{50};
// Idle connections shut per accept that finds no descriptor free.
constexpr size_t kEvictBatch = 32;
constexpr std::chrono::milliseconds kEvictPause{5};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The lock file: never through a link, and it must be a regular file of ours
// that nobody else can write (its directory may be a shared one we did not
// make private).
Result<int> open_lock_file(const fs::path& path) {
  auto fail = [&](Error cause) {
    return Error(fmt::format("Failed to open daemon lock file {} with O_NOFOLLOW", path.string()), std::move(cause));
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::last_os_error());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = Error::last_os_error();
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("not a regular file"));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(Error(fmt::format("owned by UID {} (expected UID {})", st.st_uid, ::geteuid())));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    Error e = Error::last_os_error();
    ::close(fd);
    return fail(e);
  }
  return fd;
}

Result<int> bind_socket(const fs::path& path) {
  auto fail = [&](Error cause) {
    return Error(fmt::format("Failed to bind IPC socket at {}", path.string()), std::move(cause));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return fail(Error::from_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, p.data(), p.size());

  mode_t old_mask = ::umask(077);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  Error err;
  bool ok = fd >= 0;
  if (!ok) err = Error::last_os_error();
  if (ok && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ok = false;
    err = Error::last_os_error();
  }
  if (ok && ::listen(fd, SOMAXCONN) != 0) {
    ok = false;
    err = Error::last_os_error();
  }
  ::umask(old_mask);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return fail(err);
  }
  return fd;
}

}  // namespace

IpcServerPaths ipc_server_paths() {
  IpcServerPaths p;
  auto over = ipc::read_ipc_socket_env();
  p.override_given = over.has_value();
  p.link = over ? fs::path(*over) : fs::path(ipc::default_ipc_socket_path());
  if (auto again = ipc::read_ipc_socket_env()) {
    p.socket = *again;
  } else if (auto rt = resolve_runtime_dir()) {
    p.socket = join(*rt, "daemon.sock");
  } else {
    p.socket = p.link;
  }
  p.lock = p.socket;
  p.lock.replace_extension("lock");
  return p;
}

IpcListener::IpcListener(IpcListener&& o) noexcept
    : paths_(std::move(o.paths_)), fd_(std::exchange(o.fd_, -1)), lock_fd_(std::exchange(o.lock_fd_, -1)) {}
IpcListener& IpcListener::operator=(IpcListener&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    close_fd(lock_fd_);
    paths_ = std::move(o.paths_);
    fd_ = std::exchange(o.fd_, -1);
    lock_fd_ = std::exchange(o.lock_fd_, -1);
  }
  return *this;
}
IpcListener::~IpcListener() {
  close_fd(fd_);
  close_fd(lock_fd_);
}
int IpcListener::release_fd() { return std::exchange(fd_, -1); }

Result<IpcListener> bind_ipc_server(const IpcServerPaths& paths) {
  IpcListener l;
  l.paths_ = paths;
  const fs::path dir = paths.socket.has_parent_path() ? paths.socket.parent_path() : fs::path(".");

  // Only a directory made here is made private: an existing one (a shared
  // place such as /tmp) is left as it is, and the files in it are checked.
  std::error_code ec;
  bool existed = fs::exists(dir, ec);
  if (paths.override_given) {
    if (!existed) (void)create_dir_all(dir);
    if (!existed) QF_CHECK(ensure_private_dir(dir));
  } else if (!existed) {
    QF_CHECK(ensure_private_dir(dir));
  }

  QF_TRY(lock_fd, open_lock_file(paths.lock));
  l.lock_fd_ = lock_fd;
  for (int attempt = 1;; ++attempt) {
    if (::flock(l.lock_fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (attempt == kLockTries)
      return Error(fmt::format("Another quillfern daemon instance holds exclusive lock on {}", paths.lock.string()));
    std::this_thread::sleep_for(kLockPause);
  }

  QF_CHECK(remove_stale_ipc_socket(paths.socket));
  QF_TRY(fd, bind_socket(paths.socket));
  l.fd_ = fd;
  (void)::chmod(paths.socket.c_str(), 0600);

  if (paths.link != paths.socket) {
    QF_CHECK(remove_stale_ipc_socket(paths.link));
    if (::symlink(paths.socket.c_str(), paths.link.c_str()) != 0)
      return Error(fmt::format("Failed to create compatibility IPC symlink {} -> {}", paths.link.string(),
                               paths.socket.string()),
                   Error::last_os_error());
  }
  return l;
}

rt::Task<void> serve_ipc(IpcListener listener, std::shared_ptr<IpcServerContext> ctx) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex, asio::local::stream_protocol(), listener.release_fd());
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                                  asio::experimental::as_tuple(asio::use_awaitable));
    if (wait_ec == asio::error::operation_aborted) co_return;
    // accept4 rather than the library's accept: the connection must be
    // close-on-exec from the start.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Out of descriptors: the connections that have waited longest for a
      // request line give theirs up (the idle cut would end them anyway), so
      // silent clients cannot keep a Ping queued behind them. The short pause
      // lets their tasks close them.
      if ((err == EMFILE || err == ENFILE) && ctx->idle.evict_oldest(kEvictBatch) > 0) {
        co_await rt::sleep_for(kEvictPause);
        continue;
      }
      // Out of descriptors or memory: retrying at once would only spin.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::error_code ec;
    ipc::UnixSocket socket(ex);
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(ex, handle_ipc_connection(std::move(socket), ctx), asio::detached);
  }
}

rt::Task<Status> run_ipc_server(std::shared_ptr<IpcServerContext> ctx) {
  auto listener = bind_ipc_server(ipc_server_paths());
  if (!listener) co_return std::move(listener).error();
  co_await serve_ipc(std::move(listener).value(), std::move(ctx));
  co_return Status();
}

}  // namespace qf
