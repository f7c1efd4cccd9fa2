// What a round learns about the mesh's peers: the answering peer's own
// platform and version, and the peers it lists. Every change is made to the
// peers file as it is under its lock; listed peers merge as remote entries,
// so they never lift a revocation, change trust or move a verified address,
// and give an entry a fingerprint only when it has no pinned one.
#include <algorithm>

#include "core/base/text.hpp"
#include "core/config/peer_trust.hpp"
#include "daemon/sync/round_steps.hpp"
#include "daemon/update/version_compare.hpp"

namespace qf::sync {

namespace {

std::string_view strip_leading_v(std::string_view v) {
  while (v.starts_with('v')) v.remove_prefix(1);
  return v;
}

bool skip_listed(const Round& r, const PeerRegistry& reg, const PeerEntry& e) {
  if (e.peer_id.empty() || eq_ignore_ascii_case(e.peer_id, r.node_id)) return true;
  if (std::any_of(reg.revoked.begin(), reg.revoked.end(),
                  [&](const std::string& id) { return eq_ignore_ascii_case(id, e.peer_id); }))
    return true;
  if (eq_ignore_ascii_case(e.host, r.env.local_ip)) return true;
  return std::any_of(r.env.own_addresses.begin(), r.env.own_addresses.end(),
                     [&](const std::string& a) { return eq_ignore_ascii_case(a, e.host); });
}

// A stored "linux" gives way to a reported "linux-x64"; nothing else
// replaces a stored platform.
bool merge_listed_platform(PeerEntry& entry, std::string_view reported) {
  std::string a(trim(reported));
  std::string b(trim(entry.platform));
  if (a.empty()) return false;
  if (b.empty() || (b.find('-') == std::string::npos && a.find('-') != std::string::npos &&
                    ascii_lower(a).starts_with(ascii_lower(b)))) {
    if (entry.platform == a) return false;
    entry.platform = a;
    return true;
  }
  return false;
}

enum class VersionRule { kFillOnly, kNewerFromItsHost };

bool merge_listed_version(const Round& r, PeerEntry& entry, const PeerEntry& item, VersionRule rule) {
  std::string v(trim(item.version));
  if (rule == VersionRule::kNewerFromItsHost) v = std::string(strip_leading_v(v));
  if (v.empty()) return false;
  if (trim(entry.version).empty()) {
    if (entry.version == v) return false;
    entry.version = v;
    return true;
  }
  if (rule == VersionRule::kFillOnly) return false;
  if (!eq_ignore_ascii_case(item.host, r.host) || v == entry.version) return false;
  if (update::compare_versions(entry.version, v)) return false;
  entry.version = v;
  return true;
}

// Runs `change` on the peers file under its lock; saves only when it
// changed something.
void change_peers_file(Round& r, const std::function<uint64_t(PeerRegistry&)>& change) {
  uint64_t changes = 0;
  (void)update_peer_registry_for_mesh(r.env.config_dir, r.mesh, [&](PeerRegistry& reg) -> Status {
    changes = change(reg);
    if (changes == 0) return Error("unchanged");
    return {};
  });
  r.counts.peer_changes += changes;
}

uint64_t merge_listed(const Round& r, PeerRegistry& reg, const std::vector<PeerEntry>& items, VersionRule rule) {
  uint64_t changes = 0;
  for (const PeerEntry& item : items) {
    if (skip_listed(r, reg, item)) continue;
    if (auto it = reg.peers.find(item.peer_id); it != reg.peers.end()) {
      bool p = merge_listed_platform(it->second, item.platform);
      bool v = merge_listed_version(r, it->second, item, rule);
      bool f = fill_listed_fingerprint(it->second, item.cert_fingerprint);
      if (p || v || f) ++changes;
      continue;
    }
    PeerEntry fresh = item;
    fresh.verified_host.clear();
    merge_peer_entry(reg, std::move(fresh), PeerSource::kRemote);
    if (reg.peers.count(item.peer_id)) ++changes;
  }
  return changes;
}

PeerEntry entry_from(const rpc::PeerSyncEntry& p) {
  PeerEntry e;
  e.peer_id = p.peer_id;
  e.host = p.host;
  e.port = static_cast<uint16_t>(p.port & 0xffff);
  e.cert_fingerprint = p.cert_fingerprint;
  e.is_trusted = p.is_trusted;
  e.paired_at_ms = p.paired_at_ms;
  e.platform = p.platform;
  e.version = p.version;
  return e;
}

}  // namespace

void merge_sync_peers(Round& r, const std::vector<rpc::PeerSyncEntry>& peers) {
  std::vector<PeerEntry> items;
  items.reserve(peers.size());
  for (const auto& p : peers) items.push_back(entry_from(p));
  change_peers_file(r, [&](PeerRegistry& reg) -> uint64_t {
    uint64_t changes = 0;
    // The answering peer's own entries (by the address it was reached at).
    for (auto& [id, entry] : reg.peers) {
      if (!eq_ignore_ascii_case(entry.host, r.host)) continue;
      std::string stored = ascii_lower(entry.platform);
      if (stored.starts_with("android") || stored.starts_with("ios")) r.mobile_peer = true;
      if (r.peer_platform && should_replace_platform(*r.peer_platform, entry.platform) &&
          entry.platform != *r.peer_platform) {
        entry.platform = *r.peer_platform;
        ++changes;
      }
      if (r.peer_version) {
        std::string v(strip_leading_v(*r.peer_version));
        if (!v.empty() && v != entry.version && !update::compare_versions(entry.version, v)) {
          entry.version = v;
          ++changes;
        }
      }
    }
    return changes + merge_listed(r, reg, items, VersionRule::kFillOnly);
  });
}

void merge_fallback_peers(Round& r, const std::vector<PeerEntry>& peers) {
  change_peers_file(r, [&](PeerRegistry& reg) { return merge_listed(r, reg, peers, VersionRule::kNewerFromItsHost); });
}

void record_verified_host(const Round& r) {
  if (r.counts.received == 0) return;
  (void)update_peer_registry_for_mesh(r.env.config_dir, r.mesh, [&](PeerRegistry& reg) -> Status {
    bool changed = false;
    for (auto& [id, entry] : reg.peers) {
      if (!entry.is_trusted || !entry.verified_host.empty() || !eq_ignore_ascii_case(entry.host, r.host)) continue;
      entry.verified_host = r.host;
      entry.verified_port = r.port;
      changed = true;
    }
    if (!changed) return Error("unchanged");
    return {};
  });
}

}  // namespace qf::sync
