/*
 * Sends one request to the daemon over its Unix socket and returns the decoded response. The
 * socket path comes from the environment or the per-user default; then come the connect, the check
 * of the peer's user, one line out and one line back. The order matters: the peer is checked
 * before any byte of the request leaves. Buffers that hold request or response text are wiped on
 * the way out, because they can carry clip text or a PIN.
 */
#include "core/ipc/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/ipc/line_io.hpp"
#include "core/ipc/peer_check.hpp"

namespace qf::ipc {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{500};

}  // namespace

rt::Task<std::error_code> connect_ipc_socket(UnixSocket& s, const std::string& path) {
  asio::local::stream_protocol::endpoint ep;
  // The endpoint's constructor throws when the path is too long for a Unix socket address; that
  // becomes an ordinary error code here.
  try {
    ep = asio::local::stream_protocol::endpoint(path);
  } catch (const std::system_error& e) {
    co_return e.code();
  }
  // Opened here so that the descriptor is close-on-exec from the start.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::error_code(errno, std::system_category());
  std::error_code assigned;
  s.assign(asio::local::stream_protocol(), fd, assigned);
  // The socket object takes the descriptor over only when assign succeeds, so a failure leaves it
  // to be closed by hand.
  if (assigned) {
    ::close(fd);
    co_return assigned;
  }
  auto [ec] = co_await s.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

namespace {

// The socket's sending direction is shut and the socket closed on every way out.
struct CloseOnExit {
  UnixSocket& s;
  ~CloseOnExit() {
    std::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_send, ignored);
    s.close(ignored);
  }
};

}  // namespace

std::optional<std::string> read_ipc_socket_env() {
  if (auto v = env_counts("QUILLFERN_IPC_SOCKET")) return v;
  if (auto v = env_counts("QUILLFERN_SOCKET_PATH")) return v;
  return std::nullopt;
}

std::string default_ipc_socket_path() { return fmt::format("/tmp/quillfern-{}.sock", ::getuid()); }

std::string client_socket_path() { return read_ipc_socket_env().value_or(default_ipc_socket_path()); }

rt::Task<Result<IpcResponse>> send_ipc_request(const IpcRequest& request) {
  // Serialised before the first suspension: the caller's record is not
  // touched afterwards.
  std::string out = serialize_ipc_request(request);
  out.push_back('\n');
  // Covers the early returns; a second wipe after the explicit one below does no harm.
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { wipe(s); }
  } wipe_out{out};

  // Kept in this frame because connect_ipc_socket holds only a reference to it while it waits.
  const std::string path = client_socket_path();
  auto ex = co_await asio::this_coro::executor;
  UnixSocket socket(ex);
  auto connected = co_await rt::with_timeout(connect_ipc_socket(socket, path), kConnectTimeout);
  // An empty result means the time ran out; a filled one holds the connect's own error code, which
  // is zero on success.
  if (!connected) co_return Error(fmt::format("Timed out connecting to daemon IPC socket at {}", path));
  if (*connected)
    co_return Error(fmt::format("Failed to connect to daemon IPC socket at {}", path), error_from(*connected));
  CloseOnExit closer{socket};

  QF_TRY_CO(uid, peer_uid(socket.native_handle()));
  // Only a daemon running as the same effective user, or as root, is accepted.
  if (uid != ::geteuid() && uid != 0)
    co_return Error(fmt::format("Unauthorized IPC peer UID {} (expected {})", uid, ::geteuid()));

  IpcLineReader reader(socket);
  Status sent = co_await write_line(socket, out, kLineTimeout, "Timed out writing to daemon IPC socket");
  // Wiped as soon as it is written, not after the wait for the response.
  wipe(out);
  if (!sent) co_return std::move(sent).error();

  std::string in;
  auto got = co_await rt::with_timeout(read_ipc_line(reader, in), kLineTimeout);
  if (!got) {
    wipe(in);
    co_return Error("Timed out reading from daemon IPC socket");
  }
  if (!*got) {
    wipe(in);
    co_return std::move(*got).error();
  }
  if (got->value() == LineKind::kOversized) {
    wipe(in);
    co_return Error(fmt::format("IPC response exceeded maximum frame limit of {} bytes", MAX_IPC_FRAME_BYTES));
  }
  auto decoded = parse_ipc_response(in);
  // Wiped before the result is looked at, so a response that fails to decode is cleared too.
  wipe(in);
  if (!decoded) co_return Error("Invalid response from IPC daemon", std::move(decoded).error());
  co_return std::move(decoded).value();
}

}  // namespace qf::ipc
