#pragma once
// What every ClipboardMesh handler receives from the daemon.
#include <memory>
#include <string>

#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "daemon/ipc_server/context.hpp"

namespace qf::server {

struct MeshServiceState {
  std::string node_id;
  // The daemon's in-memory registry of the mesh "default" (its peers_mu
  // guards it) and the clip intake hooks it shares with the IPC server.
  std::shared_ptr<IpcServerContext> ipc;
  // Desktop delivery of a clip from a peer (unset: none).
  std::function<rt::Task<void>(const vault::StoredClipEntry& entry, const std::string& mesh,
                               const std::string& local_node_id)>
      deliver;
};

}  // namespace qf::server
