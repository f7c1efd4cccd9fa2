#pragma once
// The daemon's IPC endpoint: the single-instance lock beside the socket, the
// private socket itself, the compatibility link in /tmp, and the accept loop.

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "daemon/ipc_server/context.hpp"

namespace qf {

struct IpcServerPaths {
  std::filesystem::path socket;
  std::filesystem::path lock;
  std::filesystem::path link;  // equal to socket when no link is made
  bool override_given = false;
};

// The override (QUILLFERN_IPC_SOCKET / QUILLFERN_SOCKET_PATH), else
// daemon.sock in the runtime directory with the link "/tmp/quillfern-<uid>.sock";
// the link path itself when the runtime directory cannot be resolved.
IpcServerPaths ipc_server_paths();

// A bound, listening socket with its lock held. Closing it releases both.
class IpcListener {
 public:
  IpcListener(IpcListener&&) noexcept;
  IpcListener& operator=(IpcListener&&) noexcept;
  ~IpcListener();
  const IpcServerPaths& paths() const { return paths_; }
  int fd() const { return fd_; }
  int release_fd();

 private:
  friend Result<IpcListener> bind_ipc_server(const IpcServerPaths& paths);
  IpcListener() = default;
  IpcServerPaths paths_;
  int fd_ = -1;
  int lock_fd_ = -1;
};

// Start-up: directories, the lock (20 tries 50 ms apart, blocking the
// thread), stale-entry removal, bind under umask 077, mode 0600, the link.
Result<IpcListener> bind_ipc_server(const IpcServerPaths& paths);

// Accepts for ever, one detached task per connection.
rt::Task<void> serve_ipc(IpcListener listener, std::shared_ptr<IpcServerContext> ctx);

// bind_ipc_server(ipc_server_paths()) then serve_ipc; ends only when
// start-up fails, with that error.
rt::Task<Status> run_ipc_server(std::shared_ptr<IpcServerContext> ctx);

}  // namespace qf
