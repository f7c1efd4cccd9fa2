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

// What a pairing pins, and the only fingerprint an entry is served under:
// "sha256:" and 64 lower-case hex digits (of the peer's certificate's DER).
// Earlier builds' "sha256:paired" and an empty field are not pinned: such an
// entry must pair again.
bool is_pinned_fingerprint(std::string_view fingerprint);

// Entries that peers list merge as kRemote: besides the rules above, a
// stored entry keeps its pinned fingerprint and takes a listed one only when
// it has none (a pinned fingerprint changes only by a new pairing).
void merge_peer_entry(PeerRegistry& reg, PeerEntry entry, PeerSource source = PeerSource::kLocal);

// Gives `stored` the fingerprint a trusted peer listed for it when it has no
// pinned one and the listed one is; true when it changed.
bool fill_listed_fingerprint(PeerEntry& stored, std::string_view listed);

// The trusted, unrevoked entry of `reg` for `peer_id` that pins another
// certificate than `fingerprint`, if any. A pairing of that id under
// `fingerprint` is refused while it stands (revoking it is the way out);
// an entry without a pinned fingerprint never stands in the way, so pairing
// again renews earlier pairings.
const PeerEntry* entry_pinned_elsewhere(const PeerRegistry& reg, std::string_view peer_id,
                                        std::string_view fingerprint);

// Whether an entry other than `key` (ASCII case ignored) is stored at `host`
// (ASCII case and surrounding blanks ignored) and `port`.
bool address_held_by_other(const PeerRegistry& reg, std::string_view key, std::string_view host, uint16_t port);

// A move of the entry under `key` to what discovery, an mDNS record, a beacon,
// a header or a reached address reports. Not made onto an address and port
// another entry holds: the next load keeps one entry per address and port,
// so such a move would cost that entry. True when the entry moved.
bool move_peer_address(PeerRegistry& reg, const std::string& key, std::string_view host, uint16_t port);

// Where the mesh key and control ids (rekey, unpair, update) may go: a trusted
// entry's verified address and the port recorded with it (the entry's port
// when none was recorded). Nothing for an entry without a verified address;
// `host` is wherever the last report said and may be anyone's.
struct ControlTarget {
  std::string host;
  uint16_t port = 0;
};
std::optional<ControlTarget> control_target(const PeerEntry& e);

bool should_replace_platform(std::string_view reported, std::string_view stored);
inline bool platform_update_wanted(std::string_view reported, std::string_view stored) {
  return should_replace_platform(reported, stored);
}

}  // namespace qf
