#pragma once
// Finding peers on the LAN with the discovery probe: the 18 bytes
// "QUILLFERN_DISCOVER" to UDP 5289 (limited broadcast, 239.255.82.88 and the
// ".255" of each own IPv4 network), answered by every daemon with
// {"node_id":…,"port":…,"version":…}. The address a reply comes from is the
// peer's host; the reply never names it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/binaries/peer_probe.hpp"
#include "core/phone_probe/phone_probe.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::discovery {

inline constexpr uint16_t kDiscoveryPort = 5289;
inline constexpr std::string_view kProbeDatagram = "QUILLFERN_DISCOVER";
inline constexpr std::string_view kProbeGroup = "239.255.82.88";

// How long each caller listens after its last probe went out.
inline constexpr std::chrono::milliseconds kDaemonProbeWindow{80};   // inside a push or a sync pass
inline constexpr std::chrono::milliseconds kNodeLookupWindow{250};   // the command line's one-node lookup
inline constexpr std::chrono::milliseconds kPeerRefreshWindow{400};  // the command line's mesh refresh

// The members of a reply that count, each only with its own type; `port`
// only from 1024 to 65535. Nothing when the datagram is not a JSON object.
struct DiscoveryReply {
  std::optional<std::string> node_id;
  std::optional<uint16_t> port;
  std::optional<std::string> platform;
  std::optional<std::string> version;
};
std::optional<DiscoveryReply> parse_discovery_reply(std::string_view datagram);

// Where a peer answered: its address as text and its service port.
using FoundPeer = std::pair<std::string, uint16_t>;

// The first reply whose `node_id` equals `peer_id` ignoring ASCII case, with
// the reply's port or `default_port` when it names none that counts. Nothing
// for a blank id (nothing is sent), when the socket cannot be bound, or when
// no such reply comes within `window` after the last probe.
rt::Task<std::optional<FoundPeer>> broadcast_discovery_probe(std::string peer_id, uint16_t default_port,
                                                             std::chrono::milliseconds window = kDaemonProbeWindow);

// The same lookup with the command line's 250 ms window (file clips whose
// files stay on their origin peer).
rt::Task<std::optional<FoundPeer>> discover_lan_nodes(std::string node_id, uint16_t default_port);

// The peer status query: the self-update subsystem's version poll (the
// manifest, then the status page, on the peer's candidate ports, over TLS to
// the pinned peer), which also tells the port that answered.
using PeerStatusQuery =
    std::function<rt::Task<std::optional<binaries::PolledPeer>>(std::string host, uint16_t port, tls::PeerPin pin)>;

struct PeerRefreshOptions {
  std::chrono::milliseconds window = kPeerRefreshWindow;
  // Each stored host name gets this long to resolve; a name the resolver
  // cannot answer in time is simply not probed directly.
  std::chrono::milliseconds resolve_limit{1000};
  std::chrono::milliseconds status_limit{1800};
  PeerStatusQuery status_query = binaries::poll_peer_versions;
  std::function<std::vector<phone::PhoneProbeEntry>()> phone_probe = phone::probe_adb_phone;
};

// Refreshes the known peers of one mesh before a mesh-wide command: the
// probe (also sent to each stored host directly), then each trusted peer's
// status (only peers with a pinned certificate: the others are not asked
// until they pair again), then what an attached phone reports. Moves `host`, `port`,
// `platform` and `version` of entries that exist; never adds one, never
// stores 127.0.0.1 as a host. The changes go into the peers file under its
// lock. True when anything changed; false also on every failure.
rt::Task<bool> probe_lan_peers(std::filesystem::path config_dir, std::string mesh);
// The same with other waits and stand-ins (tests).
rt::Task<bool> probe_lan_peers(std::filesystem::path config_dir, std::string mesh, PeerRefreshOptions options);

}  // namespace qf::discovery
