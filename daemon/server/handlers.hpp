#pragma once
// The ClipboardMesh handlers the daemon serves to its peers. Each runs its
// file work on the blocking pool; the decisions are in the handle_* functions,
// callable without a server for tests and tools.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/rpc/service.hpp"
#include "daemon/server/state.hpp"

namespace qf::server {

rpc::CallResult<rpc::SyncResponse> handle_sync_clips(const MeshServiceState& state,
                                                     const rpc::RpcRequest<rpc::SyncRequest>& req);

rpc::CallResult<rpc::PayloadStream> handle_pull_payload(const MeshServiceState& state,
                                                        const rpc::RpcRequest<rpc::PayloadRequest>& req);

// A clip was removed at a peer's request: the other peers are told, the
// requester (its id and address) left out.
struct RevokeFollowup {
  std::string clip_ref;
  std::string mesh;
  std::string origin_node_id;
  std::optional<std::string> address;
};
struct RevokeOutcome {
  rpc::CallResult<rpc::RevocationAck> answer;
  std::optional<RevokeFollowup> followup;
};
RevokeOutcome handle_revoke_clip(const MeshServiceState& state, const rpc::RpcRequest<rpc::ClipRevocation>& req);

// 32 bytes as 64 lower-case hexadecimal digits (how a mesh key travels).
std::string hex_lower_32(const uint8_t* bytes);
rpc::PairingResponse handle_initiate_pairing(const MeshServiceState& state,
                                             const rpc::RpcRequest<rpc::PairingRequest>& req);
rpc::PairingAck handle_confirm_pairing(const MeshServiceState& state,
                                       const rpc::RpcRequest<rpc::PairingConfirmation>& req);

// Who a call's head says it comes from, as its connection proved it: this
// node's own user on loopback over TLS, or the peer of the id the call names
// whose pinned certificate the connection presented in some mesh of
// `config_dir`. Nothing on plain HTTP/2 and for anyone else.
std::optional<tls::VerifiedCaller> resolve_call_caller(const std::filesystem::path& config_dir,
                                                       const rpc::CallHead& head);
// The look at a call's head before its body (blocking: may read peers
// files): pairing for anyone, every other method for a resolved caller only.
rpc::CallAdmission admit_mesh_call(const rpc::CallHead& head);

rpc::ClipboardMeshHandlers clipboard_mesh_handlers(std::shared_ptr<const MeshServiceState> state);

}  // namespace qf::server
