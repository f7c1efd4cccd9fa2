#pragma once
// Services of other subsystems that the peer and pair commands call, behind
// one replaceable record: the real ones by default; tests swap single
// members.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "daemon/sync/fan_out.hpp"

namespace qf {

struct PeerServices {
  // The LAN discovery probe that refreshes the mesh's peers file with the
  // nodes that answer.
  std::function<rt::Task<void>(std::filesystem::path config_dir, std::string mesh)> probe_lan_peers;
  // One notice (a control id) to one peer over TLS to its pinned
  // certificate: RevokeClip, then the HTTP fallback, at each address of its
  // route in turn (the sync engine's notify_peers_of_update). True when the
  // peer took it.
  std::function<rt::Task<bool>(sync::PeerRoute route, std::string id, std::string mesh, std::string local_peer_id,
                               uint64_t now_ms)>
      notify_peer_of_update;
  // Clips received over Bluetooth during the call (the Bluetooth receive
  // step of daemon/bluetooth).
  std::function<rt::Task<uint64_t>(std::string mesh)> run_bluetooth_receiver;
  // This device's own addresses, one per network, default route first.
  // Blocking (run it on the blocking pool).
  std::function<std::vector<std::string>()> local_addresses;
  // The service port this device tells a pairing host. Blocking.
  std::function<uint16_t(uint16_t port)> dashboard_port;
};

// The process-wide record (the defaults until something replaces a member).
PeerServices& peer_services();

}  // namespace qf
