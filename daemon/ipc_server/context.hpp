#pragma once
// What the IPC server shares with every connection task.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/config/peer_registry.hpp"
#include "core/ipc_records/records.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "daemon/ipc_server/idle_connections.hpp"
#include "core/hooks/disposition.hpp"

namespace qf {

// One stored clip as the handlers and the intake see it.
using IpcStoredClip = vault::StoredClipEntry;

struct IpcClipPayload {
  std::vector<std::string> mime_types;
  std::string plaintext;  // wiped by the handler once answered
};

// The clip vault and the clip intake as the request handlers reach them.
// vault_clip_hooks() fills the vault ones and the intake; the peer hand-off
// comes with the daemon. An unset hook answers as the vault would when it cannot be used (an
// Error, not found, or a count of 0). Store and lookup hooks block and run on
// the blocking pool.
struct IpcClipHooks {
  // Stores text with one MIME type in the mesh's vault (not pinned, no source
  // label, no extra MIME entries). An error carries the reason, for
  // "Failed to save clip to vault: {}".
  std::function<Result<IpcStoredClip>(const std::string& mesh, const std::string& text, const std::string& mime)>
      store_text;
  // The clip a reference (1-based index, id or id prefix; nothing: the
  // newest) names; nothing when there is none, an error when the vault cannot
  // be prepared or read.
  std::function<Result<std::optional<IpcStoredClip>>(const std::string& mesh, const std::optional<std::string>& ref)>
      resolve;
  // The decrypted payload of a resolved clip with its MIME list; nothing when
  // its blob is missing, an error when it cannot be decrypted.
  std::function<Result<std::optional<IpcClipPayload>>(const std::string& mesh, const IpcStoredClip& clip)>
      load_payload;
  // The number of clips in the mesh's vault.
  std::function<Result<uint64_t>(const std::string& mesh)> count_clips;
  // The intake of a stored clip (hooks, watch event); awaited by NotifyClip.
  // The arguments live until the task ends.
  std::function<rt::Task<void>(const IpcStoredClip& clip, const std::string& mesh,
                               const std::optional<HookDisposition>& disposition)>
      apply_clip_hooks;
  // Peer hand-off of a clip stored by Copy, before its intake.
  std::function<rt::Task<void>(const IpcStoredClip& clip, const std::string& mesh)> load_node_state;
};

struct IpcServerContext {
  // Where config.json, meshes.json and the peer files lie.
  std::filesystem::path config_dir;
  // The daemon's in-memory peer registry (the active mesh's at start).
  std::mutex peers_mu;
  PeerRegistry peers;
  IpcClipHooks clips;
  // The server's own bookkeeping of its connections (not for the handlers):
  // those waiting for a request line, and the number of open Watch streams.
  IdleConnections idle;
  std::atomic<size_t> watch_streams{0};
};

}  // namespace qf
