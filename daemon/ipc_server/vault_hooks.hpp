#pragma once
// The IPC handlers' way into the clip vault.

#include "daemon/ipc_server/context.hpp"

namespace qf {

// store_text, resolve, load_payload and count_clips on the vault of the mesh
// named (prepare_vault_paths), and the clip intake (core/hooks) with origin
// "local"; the peer hand-off stays unset.
IpcClipHooks vault_clip_hooks();

}  // namespace qf
