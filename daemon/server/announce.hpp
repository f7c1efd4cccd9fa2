#pragma once
// AnnounceClip's answer and the follow-up job it leaves for a new clip.
#include <optional>
#include <string>

#include "core/rpc/service.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "daemon/server/state.hpp"

namespace qf::server {

struct IngestJob {
  vault::StoredClipEntry entry;
  std::string mesh;
  std::string local_node_id;
  std::string origin_id;
  std::optional<std::string> caller_address;
};

struct AnnounceOutcome {
  rpc::CallResult<rpc::ClipAck> answer;
  std::optional<IngestJob> ingest;  // for a clip that was new
};

// Takes the request: its payload becomes the stored blob without a copy.
AnnounceOutcome handle_announce_clip(const MeshServiceState& state, rpc::RpcRequest<rpc::ClipAnnouncement> req);

// Intake, delivery unless swallowed, and the pass-on to the other peers;
// never fails, nobody waits for it.
rt::Task<void> ingest_announced_clip(std::shared_ptr<const MeshServiceState> state, IngestJob job);

}  // namespace qf::server
