#pragma once
// The record behind the six ClipboardMesh handlers and the gRPC server that
// takes its connections from the daemon's connection queue. The handlers
// live in daemon/server.

#include <memory>
#include <optional>
#include <string>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>

#include "core/peer_tls/stream.hpp"
#include "core/rpc/server.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"
#include "daemon/ipc_server/context.hpp"

namespace qf::mesh_service {

// Accepted HTTP/2 connections (TLS already shaken hands, or plain) on their
// way from the accept loop to the gRPC server (capacity 256; senders wait
// while it is full).
// (The channel needs a default-constructible payload, hence the optional.)
using ConnectionQueue =
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<tls::PeerStream>)>;
inline constexpr size_t kConnectionQueueCapacity = 256;

struct ClipboardMeshService {
  std::string node_id;
  std::shared_ptr<const vault::VaultPaths> vault;
  // The daemon's one in-memory peer registry of the mesh "default", shared
  // with the IPC server (its mutex guards it).
  std::shared_ptr<IpcServerContext> registry;
  // The ephemeral signing key: opaque here, owned by the daemon.
  std::shared_ptr<const void> signing_key;
};

rpc::ClipboardMeshHandlers clipboard_mesh_handlers(std::shared_ptr<const ClipboardMeshService> service);

// Serves HTTP/2 on every connection taken from the queue, each on its own,
// until the queue is closed and empty.
rt::Task<void> serve_clipboard_mesh(std::shared_ptr<ConnectionQueue> queue,
                                    std::shared_ptr<const ClipboardMeshService> service);

}  // namespace qf::mesh_service
