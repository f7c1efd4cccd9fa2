#pragma once
// What the push, the fan-out and the mesh sync loop reach of subsystems that
// are wired in from outside: the LAN discovery probe, the Bluetooth steps,
// the node's own addresses and the self-update steps. Every default finds
// nothing or does nothing; the daemon (or a test) sets the real ones once,
// before the first push.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/binaries/peer_probe.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::sync {

// Where a node answered the discovery probe.
struct FoundPeer {
  std::string host;
  uint16_t port = 0;
};

struct SyncSeams {
  // The LAN probe for a node id: the address that node answered from.
  std::function<rt::Task<std::optional<FoundPeer>>(std::string peer_id, uint16_t port)> discover_peer;
  // The Bluetooth exchange of a mesh: the push starts it beside its
  // announcements, the loop awaits it once per cycle.
  std::function<rt::Task<void>(std::string mesh)> run_bluetooth_receiver;
  // The node's own addresses and the nearby Bluetooth devices; both block
  // (the loop calls them on the blocking pool).
  std::function<std::vector<std::string>()> list_local_addresses;
  std::function<std::vector<std::string>()> probe_bluetooth_devices;
  // The loop's version poll of a peer (over TLS to its pinned certificate),
  // its lookup of a binary to hand out for a platform, and the start of this
  // node's own self-update from a peer, named by its id.
  std::function<rt::Task<std::optional<binaries::PolledPeer>>(std::string host, uint16_t port, tls::PeerPin pin)>
      poll_peer_versions;
  std::function<bool(const std::string& platform)> has_local_binary;
  std::function<void(const std::string& peer_id)> start_self_update;
};

// Members left empty keep their inert defaults.
void set_sync_seams(SyncSeams seams);
// A copy with every member set.
SyncSeams sync_seams();

}  // namespace qf::sync
