#pragma once
// What every ClipboardMesh handler receives from the daemon.
#include <memory>
#include <string>

#include "daemon/ipc_server/context.hpp"

namespace qf::server {

struct MeshServiceState {
  std::string node_id;
  // The daemon's in-memory registry of the mesh "default" (its peers_mu
  // guards it) and the clip intake hooks it shares with the IPC server.
  std::shared_ptr<IpcServerContext> ipc;
};

}  // namespace qf::server
