/*
 * Fills the process-wide service record with thin adapters over the discovery, sync, Bluetooth and
 * address code. The record is built on the first call to the accessor, and later calls return the
 * same object by reference. A member replaced through that reference therefore stays replaced for
 * callers that come after.
 */
#include "cli/peer_commands/peer_services.hpp"

#include "core/config/paths.hpp"
#include "core/discovery/discovery.hpp"
#include "core/net/dashboard_port.hpp"
#include "core/net/local_ip.hpp"
#include "core/rpc/messages.hpp"
#include "daemon/bluetooth/receiver.hpp"
#include "daemon/sync/fan_out.hpp"

namespace qf {

namespace {

PeerServices defaults() {
  PeerServices s;
  s.probe_lan_peers = [](std::filesystem::path config_dir, std::string mesh) -> rt::Task<void> {
    (void)co_await discovery::probe_lan_peers(std::move(config_dir), std::move(mesh));
  };
  s.notify_peer_of_update = [](sync::PeerRoute route, std::string id, std::string mesh, std::string local_peer_id,
                               uint64_t now) -> rt::Task<bool> {
    rpc::ClipRevocation revocation;
    // Copied, not moved: the same id is moved into the call below as its first argument.
    revocation.clip_id = id;
    revocation.origin_node_id = std::move(local_peer_id);
    revocation.revoked_at_ms = static_cast<int64_t>(now);
    // Control ids travel as they are; the request wipes nothing of ours, so
    // the caller's copy of a rekey id is wiped by the caller.
    co_return co_await sync::notify_peers_of_update(std::move(id), std::move(route), std::move(revocation),
                                                    std::move(mesh));
  };
  s.run_bluetooth_receiver = [](std::string mesh) -> rt::Task<uint64_t> {
    co_return co_await bluetooth::run_bluetooth_receiver(std::move(mesh));
  };
  s.local_addresses = [] { return list_local_addresses(); };
  // The config directory is resolved on each call, not fixed when the record is built.
  s.dashboard_port = [](uint16_t port) { return resolve_dashboard_port(port, resolve_config_dir()); };
  return s;
}

}  // namespace

PeerServices& peer_services() {
  static PeerServices services = defaults();
  return services;
}

}  // namespace qf
