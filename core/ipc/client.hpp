#pragma once
// The command-line side of the local IPC socket: one connection per request,
// the peer's user checked before anything is sent, every step time-limited.

#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/ipc/line_io.hpp"
#include "core/ipc_records/records.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::ipc {

// QUILLFERN_IPC_SOCKET, else QUILLFERN_SOCKET_PATH, each trimmed and taken
// only when valid UTF-8 and not blank; read anew at every call.
std::optional<std::string> read_ipc_socket_env();

// "/tmp/quillfern-<real uid>.sock".
std::string default_ipc_socket_path();

// The override, else the default path.
std::string client_socket_path();

// Connects `socket` (opened here, close-on-exec) to the socket at `path`;
// the connect's error, if any. No time-out of its own.
rt::Task<std::error_code> connect_ipc_socket(UnixSocket& socket, const std::string& path);

// Sends one request and reads one response. An `Error` response is a
// successful return; failures are connect (500 ms), the peer check, write
// (5 s), read (5 s), the frame limit and decoding. `request` is read only
// before the first suspension.
rt::Task<Result<IpcResponse>> send_ipc_request(const IpcRequest& request);

}  // namespace qf::ipc
