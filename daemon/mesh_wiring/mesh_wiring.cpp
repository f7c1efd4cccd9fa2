#include "daemon/mesh_wiring/mesh_wiring.hpp"

#include <utility>

#include "core/binaries/artifacts.hpp"
#include "core/binaries/peer_probe.hpp"
#include "core/discovery/discovery.hpp"
#include "core/net/local_ip.hpp"
#include "daemon/bluetooth/device_probe.hpp"
#include "daemon/bluetooth/receiver.hpp"
#include "daemon/bluetooth/seams.hpp"
#include "daemon/sync/seams.hpp"
#include "daemon/update/self_update.hpp"

namespace qf::wiring {

void install_mesh_seams() {
  sync::SyncSeams s;
  s.discover_peer = [](std::string peer_id, uint16_t port) -> rt::Task<std::optional<sync::FoundPeer>> {
    auto found = co_await discovery::broadcast_discovery_probe(std::move(peer_id), port);
    if (!found) co_return std::nullopt;
    co_return sync::FoundPeer{std::move(found->first), found->second};
  };
  s.run_bluetooth_receiver = [](std::string mesh) -> rt::Task<void> {
    (void)co_await bluetooth::run_bluetooth_receiver(std::move(mesh));
  };
  s.list_local_addresses = [] { return list_local_addresses(); };
  // Without an adapter there is nobody to list, and asking bluetoothctl on
  // every cycle would only cost a child process.
  s.probe_bluetooth_devices = [] {
    auto bt = bluetooth::bluetooth_seams();
    if (!bluetooth::bluetooth_adapter_present(bt)) return std::vector<std::string>{};
    return bluetooth::probe_bluetooth_devices(bt);
  };
  // The loop's version poll and what it decides on: a peer with a newer
  // build starts this node's own update (its run downloads only from peers
  // that present their pinned certificates), an older one is told to update
  // when we hold a build for its platform.
  s.poll_peer_versions = [](std::string host, uint16_t port,
                            tls::PeerPin pin) -> rt::Task<std::optional<binaries::PolledPeer>> {
    co_return co_await binaries::poll_peer_versions(std::move(host), port, std::move(pin));
  };
  s.has_local_binary = [](const std::string& platform) {
    return binaries::locate_local_artifact("quillfern", platform).has_value();
  };
  s.start_self_update = [](const std::string& peer_id) { update::spawn_self_update(peer_id, false); };
  sync::set_sync_seams(std::move(s));
}

}  // namespace qf::wiring
