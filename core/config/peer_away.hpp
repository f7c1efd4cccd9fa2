#pragma once
// push-away.json: trusted peers a push could not reach, each with the time
// until which pushes leave it out. Every process that pushes shares it, so a
// `copy` does not wait again on a peer the previous one found away or
// stalled; the daemon's sync loop ignores it and delivers what was skipped.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace qf {

// How long a peer that did not answer a push is left out of later pushes.
inline constexpr int64_t kPeerAwayMs = 30000;

// The ids whose mark has not run out at `now`. Never fails: a missing or
// unreadable file marks nobody.
std::set<std::string> peers_away(const std::filesystem::path& config_dir, int64_t now);

// Marks `away` until now + kPeerAwayMs and clears `reached`, on the file as it
// is under its lock; marks that ran out are dropped. Writes nothing when
// nothing changes.
Status note_peer_reach(const std::filesystem::path& config_dir, const std::vector<std::string>& away,
                       const std::vector<std::string>& reached, int64_t now);

// note_peer_reach for one peer found reachable, when it has a mark (a read
// without the lock otherwise).
void clear_peer_away(const std::filesystem::path& config_dir, const std::string& peer_id, int64_t now);

}  // namespace qf
