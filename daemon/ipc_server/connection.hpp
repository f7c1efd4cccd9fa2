#pragma once
// One accepted IPC connection: the peer's user is checked, then request
// lines are served one by one until the client closes, a time-out strikes or
// a write fails; a Watch request turns the connection into an event stream.

#include <memory>

#include "core/ipc/line_io.hpp"
#include "core/ipc_records/records.hpp"
#include "core/runtime/runtime.hpp"
#include "daemon/ipc_server/context.hpp"

namespace qf {

// Watch streams open at once: each holds a descriptor for as long as its
// client stays, and the descriptors must remain for Ping and Copy. One more
// is answered with an Error and closed.
inline constexpr size_t kMaxWatchStreams = 64;

// Ends with the reason the connection closed (dropped by the accept loop),
// or nothing when the client closed it.
rt::Task<Status> handle_ipc_connection(ipc::UnixSocket socket, std::shared_ptr<IpcServerContext> ctx);

// The answer to one request other than Watch.
rt::Task<ipc::IpcResponse> handle_ipc_request(IpcServerContext& ctx, ipc::IpcRequest& request);

// The active mesh of meshes.json in the configuration directory, "default"
// when it cannot be read.
std::string ipc_active_mesh(const IpcServerContext& ctx);

}  // namespace qf
