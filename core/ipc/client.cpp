#include "core/ipc/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/ipc/line_io.hpp"
#include "core/ipc/peer_check.hpp"

namespace qf::ipc {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{500};

rt::Task<std::error_code> connect_to(UnixSocket& s, const std::string& path) {
  asio::local::stream_protocol::endpoint ep;
  try {
    ep = asio::local::stream_protocol::endpoint(path);
  } catch (const std::system_error& e) {
    co_return e.code();
  }
  auto [ec] = co_await s.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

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
  const std::string path = client_socket_path();
  UnixSocket socket(co_await asio::this_coro::executor);
  auto connected = co_await rt::with_timeout(connect_to(socket, path), kConnectTimeout);
  if (!connected) co_return Error(fmt::format("Timed out connecting to daemon IPC socket at {}", path));
  if (*connected)
    co_return Error(fmt::format("Failed to connect to daemon IPC socket at {}", path), error_from(*connected));
  CloseOnExit closer{socket};

  QF_TRY_CO(uid, peer_uid(socket.native_handle()));
  if (uid != ::geteuid() && uid != 0)
    co_return Error(fmt::format("Unauthorized IPC peer UID {} (expected {})", uid, ::geteuid()));

  IpcLineReader reader(socket);
  std::string out = serialize_ipc_request(request);
  out.push_back('\n');
  Status sent = co_await write_line(socket, out, kLineTimeout, "Timed out writing to daemon IPC socket");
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
  wipe(in);
  if (!decoded) co_return Error("Invalid response from IPC daemon", std::move(decoded).error());
  co_return std::move(decoded).value();
}

}  // namespace qf::ipc
