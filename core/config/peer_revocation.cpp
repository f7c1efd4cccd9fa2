/*
 * Resolves a loosely typed selector to one entry, moves that peer from the peer map to the revoked
 * ids, and builds the sorted list of usable peers. select_key tries the strictest reading first
 * and falls through to looser ones; revoke_peer_in_registry then removes the key it settled on.
 * Only the registry in memory changes, so the caller has to save it.
 */
#include "core/config/peer_revocation.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/text.hpp"

namespace qf {

namespace {

// An optional sign and decimal digits that fit a signed 64-bit value.
std::optional<int64_t> parse_list_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !is_ascii_digits(s)) return std::nullopt;
  // Accumulate as a negative number, so INT64_MIN fits.
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    // Checked before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, so for digit 8 the limit is -922337203685477580 and INT64_MIN itself passes, while
    // digit 9 after the same prefix is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::string> key_containing(const PeerRegistry& reg, std::string_view s) {
  std::string needle = unicode_lower(s);
  for (const auto& [key, e] : reg.peers)
    if (unicode_lower(key).find(needle) != std::string::npos) return key;
  return std::nullopt;
}

// A returned key is present in the map, which the caller relies on when it extracts the node. The
// exact match comes first, so a peer whose key is "2" wins over list position 2.
std::optional<std::string> select_key(const PeerRegistry& reg, std::string_view s) {
  if (reg.peers.count(std::string(s))) return std::string(s);
  for (const auto& [key, e] : reg.peers) {
    if (eq_ignore_ascii_case(key, s) || eq_ignore_ascii_case(e.host, s) ||
        eq_ignore_ascii_case(e.host + ":" + std::to_string(e.port), s))
      return key;
  }
  const bool long_enough = s.size() >= 3;
  if (auto n = parse_list_number(s)) {
    if (*n <= 0) return std::nullopt;
    // A number beyond the list is not final: with five peers, "192" is still looked up as part of
    // a key, while "7" is too short for that and finds nothing.
    if (static_cast<uint64_t>(*n) <= reg.peers.size()) {
      std::vector<const PeerEntry*> order;
      for (const auto& [key, e] : reg.peers) order.push_back(&e);
      std::stable_sort(order.begin(), order.end(),
                       [](const PeerEntry* a, const PeerEntry* b) { return compare_peer_ids(a->peer_id, b->peer_id); });
      const std::string& id = order[static_cast<size_t>(*n - 1)]->peer_id;
      if (reg.peers.count(id)) return id;
    }
  }
  if (!long_enough) return std::nullopt;
  return key_containing(reg, s);
}

}  // namespace

bool compare_peer_ids(std::string_view a, std::string_view b) {
  std::string la = ascii_lower(a), lb = ascii_lower(b);
  // The stored bytes break ties, so "Bob" sorts before "bob".
  if (la != lb) return la < lb;
  return a < b;
}

std::optional<PeerEntry> revoke_peer_in_registry(PeerRegistry& reg, std::string_view selector) {
  std::string_view s = trim(selector);
  if (s.empty()) return std::nullopt;
  auto key = select_key(reg, s);
  if (!key) return std::nullopt;
  auto node = reg.peers.extract(*key);
  PeerEntry e = std::move(node.mapped());
  reg.revoked.insert(e.peer_id);
  return e;
}

std::vector<PeerEntry> active_peer_list(const PeerRegistry& reg, std::optional<std::string_view> local_id) {
  std::string_view l = local_id ? trim(*local_id) : std::string_view();
  std::vector<PeerEntry> out;
  for (const auto& [key, e] : reg.peers) {
    std::string_view t = trim(e.peer_id);
    if (t.empty() || !e.is_trusted) continue;
    if (std::any_of(reg.revoked.begin(), reg.revoked.end(),
                    [&](const std::string& r) { return eq_ignore_ascii_case(r, t); }))
      continue;
    if (!l.empty() && eq_ignore_ascii_case(t, l)) continue;
    out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PeerEntry& a, const PeerEntry& b) { return compare_peer_ids(a.peer_id, b.peer_id); });
  return out;
}

}  // namespace qf
