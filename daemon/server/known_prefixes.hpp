#pragma once
// Which clips each caller already holds, by 8-character clip-id prefix, so
// that SyncClips sends those as metadata only. One table for the process,
// never saved; keyed by lower-cased caller address and node id.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qf::server {

inline constexpr size_t kMaxKnownPrefixes = 2048;

// The first 8 characters of a clip id, ASCII-lower-cased.
std::string clip_prefix(std::string_view clip_id);

// Caller address first, then node id; each cut at "@", trimmed, lower-cased.
std::vector<std::string> known_prefix_keys(const std::optional<std::string>& caller_address,
                                           const std::optional<std::string>& node_id);
void forget_known_prefixes(const std::vector<std::string>& keys);
// Loopback keys never get an entry; a set that grows past the cap keeps only
// this call's prefixes.
void remember_known_prefixes(const std::vector<std::string>& keys, const std::vector<std::string>& items);
std::set<std::string> recall_known_prefixes(const std::vector<std::string>& keys);

}  // namespace qf::server
