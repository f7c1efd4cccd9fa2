#pragma once
// Which devices this node serves, and keeping the registry in step with what
// they tell it. In-memory only: callers save.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/config/peer_registry.hpp"

namespace qf {

// Where an entry to merge comes from. Entries that other peers supply (peer
// lists received in sync or over HTTP, discovery replies) may not lift a
// revocation, change an existing entry's trust, or push a trusted entry out
// of its address.
enum class PeerSource { kLocal, kRemote };

bool authorize_peer_request(const PeerRegistry& reg, std::optional<std::string_view> peer_id,
                            std::optional<std::string_view> host);

// Re-keys a trusted peer stored under a provisional or outdated key to its
// canonical id. True when the registry changed.
bool remember_calling_peer(PeerRegistry& reg, std::optional<std::string_view> host, std::optional<uint16_t> port,
                           std::optional<std::string_view> peer_id);

void merge_peer_entry(PeerRegistry& reg, PeerEntry entry, PeerSource source = PeerSource::kLocal);

bool should_replace_platform(std::string_view reported, std::string_view stored);
inline bool platform_update_wanted(std::string_view reported, std::string_view stored) {
  return should_replace_platform(reported, stored);
}

}  // namespace qf
