/*
 * Remembers, per caller, the prefixes of clips it is known to hold. The keys from
 * known_prefix_keys serve to remember, recall and forget alike, and one mutex guards the whole
 * table.
 */
#include "daemon/server/known_prefixes.hpp"

#include <map>
#include <mutex>

#include "core/base/text.hpp"

namespace qf::server {

namespace {

struct KnownPrefixTable {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> sets;
};

KnownPrefixTable& table() {
  static KnownPrefixTable t;
  return t;
}

}  // namespace

std::string clip_prefix(std::string_view clip_id) {
  // Characters, not bytes: a multi-byte character is never cut in half.
  size_t i = 0, n = 0;
  while (i < clip_id.size() && n < 8) {
    char32_t cp;
    size_t len;
    // An undecodable byte counts as one character, which also keeps the loop advancing.
    if (!decode_utf8(clip_id, i, cp, len)) len = 1;
    i += len;
    ++n;
  }
  return ascii_lower(clip_id.substr(0, i));
}

std::vector<std::string> known_prefix_keys(const std::optional<std::string>& caller_address,
                                           const std::optional<std::string>& node_id) {
  std::vector<std::string> keys;
  for (const auto* c : {&caller_address, &node_id}) {
    if (!*c) continue;
    std::string_view v = **c;
    std::string key = ascii_lower(trim_space_tab(v.substr(0, v.find('@'))));
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

void forget_known_prefixes(const std::vector<std::string>& keys) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  for (const auto& k : keys) t.sets.erase(k);
}

void remember_known_prefixes(const std::vector<std::string>& keys, const std::vector<std::string>& items) {
  std::set<std::string> prefixes;
  // Built before the lock is taken, to hold it only for the merge.
  for (const auto& item : items)
    if (!item.empty()) prefixes.insert(clip_prefix(item));
  auto& t = table();
  std::lock_guard lock(t.mu);
  for (const auto& k : keys) {
    // Callers on loopback share these addresses, so such a key could not tell them apart.
    if (k == "::1" || k == "127.0.0.1") continue;
    auto& set = t.sets[k];
    set.insert(prefixes.begin(), prefixes.end());
    // With 2040 held and 20 new ones the set would reach 2060, so only the 20 stay.
    if (set.size() > kMaxKnownPrefixes) set = prefixes;
  }
}

// The union over all keys, as a copy; an unknown key adds nothing and gets no entry.
std::set<std::string> recall_known_prefixes(const std::vector<std::string>& keys) {
  std::set<std::string> out;
  auto& t = table();
  std::lock_guard lock(t.mu);
  for (const auto& k : keys)
    if (auto it = t.sets.find(k); it != t.sets.end()) out.insert(it->second.begin(), it->second.end());
  return out;
}

}  // namespace qf::server
