/*
 * Turns queued connections into running HTTP/2 sessions: one loop takes streams from the queue and
 * starts a separate coroutine for each, all sharing one handler table built from the service
 * record.
 */
#include "daemon/mesh_service/service.hpp"

#include <asio/experimental/as_tuple.hpp>

#include "daemon/server/handlers.hpp"

namespace qf::mesh_service {

rpc::ClipboardMeshHandlers clipboard_mesh_handlers(std::shared_ptr<const ClipboardMeshService> service) {
  auto state = std::make_shared<server::MeshServiceState>();
  state->node_id = service->node_id;
  state->ipc = service->registry;
  return server::clipboard_mesh_handlers(std::move(state));
}

rt::Task<void> serve_clipboard_mesh(std::shared_ptr<ConnectionQueue> queue,
                                    std::shared_ptr<const ClipboardMeshService> service) {
  rpc::ClipboardMeshServer server;
  server.handlers = std::make_shared<const rpc::ClipboardMeshHandlers>(clipboard_mesh_handlers(service));
  for (;;) {
    auto [ec, stream] = co_await queue->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    // Closing the queue still delivers the streams buffered in it before this error appears.
    if (ec) co_return;
    if (!stream) continue;
    // Taken before the move below, because argument evaluation order is unspecified and the stream
    // could already be moved from.
    auto ex = stream->get_executor();
    asio::co_spawn(ex, rpc::serve_http2_connection(std::move(*stream), server), asio::detached);
  }
}

}  // namespace qf::mesh_service
