#pragma once
// The daemon's two LAN tasks. The advertiser on UDP 5289 answers discovery
// probes and sync-now requests with a DiscoveryReply, and mDNS-shaped
// datagrams with the node's own record; the mDNS task on UDP 5353 announces
// the node to 224.0.0.251 at start and every 30 s. Both apply the node
// records they hear to the peers files (addresses and versions of peers
// already known; never a new peer).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/mdns/node_record.hpp"

namespace qf::lan {

inline constexpr uint16_t kDiscoveryPort = 5289;
inline constexpr uint16_t kMdnsPort = 5353;

// Runs forever; ends at once (silently) when UDP 5289 cannot be bound.
asio::awaitable<void> run_lan_advertiser(std::filesystem::path config_dir, std::string node_id, uint16_t port);

// Starts `discovery_task` on the process's runtime and returns at once.
void spawn_discovery_task(std::filesystem::path config_dir, std::string node_id, uint16_t port);

// Runs forever; ends at once (silently) when UDP 5353 cannot be bound.
asio::awaitable<void> discovery_task(std::filesystem::path config_dir, std::string node_id, uint16_t port);

// {"node_id":"<id>","port":<port>,"version":"0.13.0"}, compact.
std::string discovery_reply_json(std::string_view node_id, uint16_t port);

// Built afresh for every announcement: the active mesh and the local
// address may change while the daemon runs. Never fails.
mdns::MdnsNodeRecord build_own_mdns_record(const std::filesystem::path& config_dir, std::string_view node_id,
                                           uint16_t port);

// The lower-case hex of the first 6 bytes of SHA-256 of the trimmed,
// ASCII-lower-cased mesh name.
std::string mesh_tag_of(std::string_view mesh);

// Applies a heard record to every peers file whose mesh tag it carries.
void upsert_mdns_peer(const std::filesystem::path& config_dir, std::string_view node_id,
                      const mdns::MdnsNodeRecord& rec);

}  // namespace qf::lan
