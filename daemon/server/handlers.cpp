/*
 * Ties each peer call to the function that decides it. A handler is a coroutine that hands the
 * blocking work to the pool, waits for it, and then answers; announcing and revoking may also
 * start work that outlives the call. The captured state lives in the lambda object, not in the
 * coroutine frame, so that object must stay alive until its running calls end.
 */
#include "daemon/server/handlers.hpp"

#include "core/runtime/runtime.hpp"
#include "daemon/server/announce.hpp"
#include "daemon/server/peer_handoff.hpp"

namespace qf::server {

rpc::ClipboardMeshHandlers clipboard_mesh_handlers(std::shared_ptr<const MeshServiceState> state) {
  rpc::ClipboardMeshHandlers h;
  h.admit = [](rpc::CallHead head) -> rt::Task<rpc::CallAdmission> {
    std::optional<rpc::CallAdmission> out;
    // The job writes to this coroutine's own locals by reference, which holds only because the
    // coroutine stays suspended until the job is done.
    co_await rt::run_blocking([&] { out.emplace(admit_mesh_call(head)); });
    co_return std::move(*out);
  };
  // Peers' requests read and write files: the blocking pool keeps the
  // runtime's workers free for the connections.
  h.sync_clips = [state](rpc::RpcRequest<rpc::SyncRequest> req) -> rt::Task<rpc::CallResult<rpc::SyncResponse>> {
    co_return co_await rt::run_blocking([&] { return handle_sync_clips(*state, req); });
  };
  h.pull_payload = [state](rpc::RpcRequest<rpc::PayloadRequest> req)
      -> rt::Task<rpc::CallResult<rpc::PayloadStream>> {
    co_return co_await rt::run_blocking([&] { return handle_pull_payload(*state, req); });
  };
  h.announce_clip = [state](rpc::RpcRequest<rpc::ClipAnnouncement> req) -> rt::Task<rpc::CallResult<rpc::ClipAck>> {
    // Filled in place: GCC 12 miscompiles a record returned through the
    // blocking pool (docs/README.md).
    std::optional<AnnounceOutcome> out;
    // The request is moved into the handler and must not be read after this.
    co_await rt::run_blocking([&] { out.emplace(handle_announce_clip(*state, std::move(req))); });
    if (out->ingest) {
      auto ex = co_await asio::this_coro::executor;
      // Detached, so the peer's answer does not wait for the ingest. It gets its own shared
      // pointer to the state, as the call may end first.
      asio::co_spawn(ex, ingest_announced_clip(state, std::move(*out->ingest)), asio::detached);
    }
    co_return std::move(out->answer);
  };
  h.revoke_clip = [state](rpc::RpcRequest<rpc::ClipRevocation> req)
      -> rt::Task<rpc::CallResult<rpc::RevocationAck>> {
    std::optional<RevokeOutcome> out;
    co_await rt::run_blocking([&] { out.emplace(handle_revoke_clip(*state, req)); });
    if (out->followup) {
      // Nobody waits for the follow-up: the peer has its answer at once.
      RevokeFollowup& f = *out->followup;
      auto ex = co_await asio::this_coro::executor;
      // Only the follow-up's fields are moved away; the answer is a separate member and still
      // whole for the return below.
      asio::co_spawn(ex,
                     schedule_peer_update_notice(std::move(f.clip_ref), std::move(f.mesh),
                                                 std::move(f.origin_node_id), std::move(f.address)),
                     asio::detached);
    }
    co_return std::move(out->answer);
  };
  h.initiate_pairing = [state](rpc::RpcRequest<rpc::PairingRequest> req)
      -> rt::Task<rpc::CallResult<rpc::PairingResponse>> {
    auto resp = co_await rt::run_blocking([&] { return handle_initiate_pairing(*state, req); });
    // A refused pairing is still a successful call: the reason travels inside the response, not as
    // an RPC error.
    co_return rpc::RpcResponse<rpc::PairingResponse>{std::move(resp), {}};
  };
  h.confirm_pairing = [state](rpc::RpcRequest<rpc::PairingConfirmation> req)
      -> rt::Task<rpc::CallResult<rpc::PairingAck>> {
    auto ack = co_await rt::run_blocking([&] { return handle_confirm_pairing(*state, req); });
    co_return rpc::RpcResponse<rpc::PairingAck>{std::move(ack), {}};
  };
  return h;
}

}  // namespace qf::server
