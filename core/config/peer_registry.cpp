/*
 * Keeps each mesh's peers and revoked ids in a JSON file. A mesh name is first resolved to a path,
 * which also merges files left under other spellings of the name; the file is then parsed, cleaned
 * and, on the locking paths, written back when cleaning reports a change. Functions ending in
 * _unlocked expect the caller to hold the lock on lock_target(path), and the public load, save and
 * update functions take it for them. The default mesh lives in two files with one shared lock, and
 * a save to either is copied to the other.
 */
#include "core/config/peer_registry.hpp"

#include <cstdio>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/unreadable_file.hpp"
#include "core/config/mesh_names.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_trust.hpp"
#include "core/config/state_file.hpp"

namespace qf {

namespace {

bool is_default_pair_name(const fs::path& path) {
  std::string name = path.filename().native();
  return eq_ignore_ascii_case(name, "peers.json") || eq_ignore_ascii_case(name, "peers-default.json");
}

// "peers.json" and "peers-default.json" hold the same registry, so they share
// one lock.
fs::path lock_target(const fs::path& path) {
  if (is_default_pair_name(path)) return path.parent_path() / "peers-default.json";
  return path;
}

// The first six fields must be present and the last four fall back to empty or 0. An error here
// fails the whole registry, not just this entry, because peer_registry_from_json passes it on.
Result<PeerEntry> peer_entry_from_json(const json::Json& v) {
  json::Json scratch;
  QF_TRY(r, state::open_record(v, "PeerEntry",
                               {"peer_id", "host", "port", "cert_fingerprint", "is_trusted", "paired_at_ms",
                                "platform", "version", "verified_host", "verified_port"},
                               6, scratch));
  PeerEntry e;
  QF_TRY(id, r.required<std::string>("peer_id"));
  QF_TRY(host, r.required<std::string>("host"));
  QF_TRY(port, r.required<uint16_t>("port"));
  QF_TRY(fp, r.required<std::string>("cert_fingerprint"));
  QF_TRY(trusted, r.required<bool>("is_trusted"));
  QF_TRY(paired, r.required<int64_t>("paired_at_ms"));
  QF_TRY(platform, r.or_default<std::string>("platform", ""));
  QF_TRY(version, r.or_default<std::string>("version", ""));
  QF_TRY(verified, r.or_default<std::string>("verified_host", ""));
  QF_TRY(verified_port, r.or_default<uint16_t>("verified_port", 0));
  e.peer_id = std::move(id);
  e.host = std::move(host);
  e.port = port;
  e.cert_fingerprint = std::move(fp);
  e.is_trusted = trusted;
  e.paired_at_ms = paired;
  e.platform = std::move(platform);
  e.version = std::move(version);
  e.verified_host = std::move(verified);
  e.verified_port = verified_port;
  return e;
}

bool is_loopback_host(std::string_view h) { return h == "::1" || h == "127.0.0.1" || h == "localhost"; }

// Both signs are needed: a "peer-" key with a real address is kept, and so is a named peer on
// loopback.
bool is_loopback_placeholder(const std::string& key, const PeerEntry& e) {
  return key.starts_with("peer-") && is_loopback_host(e.host);
}

// The last test catches an entry filed under another peer's id even when both ids are canonical by
// themselves.
bool is_noncanonical(const std::string& key, const PeerEntry& e) {
  return key != canonicalize_peer_id(key) || e.peer_id != canonicalize_peer_id(e.peer_id) || e.peer_id != key;
}

template <class Pred>
std::optional<std::string> next_key(const PeerRegistry& reg, std::optional<std::string_view> after, Pred pred) {
  // upper_bound starts strictly after the given key, so passing back each result walks the matches
  // once in key order, and the key itself need not exist any more.
  auto it = after ? reg.peers.upper_bound(std::string(*after)) : reg.peers.begin();
  for (; it != reg.peers.end(); ++it)
    if (pred(it->first, it->second)) return it->first;
  return std::nullopt;
}

// The caller holds the lock. Only the write to the requested path decides the result; the copy to
// the other default file is best effort.
Status save_unlocked(const PeerRegistry& reg, const fs::path& path) {
  if (path.has_parent_path()) QF_CHECK(state::create_dirs(path.parent_path()));
  std::string bytes = peer_registry_to_json(reg);
  // Handed to state::write so that file contents can be judged by the same parser that loads them.
  auto parses = [](std::string_view t) { return peer_registry_from_json(t).ok(); };
  QF_CHECK(state::write(path, bytes, parses));
  if (!path.has_parent_path() || !is_valid_utf8(path.filename().native())) return {};
  std::string name = path.filename().native();
  if (eq_ignore_ascii_case(name, "peers.json"))
    (void)state::write(path.parent_path() / "peers-default.json", bytes, parses);
  else if (eq_ignore_ascii_case(name, "peers-default.json"))
    (void)state::write(path.parent_path() / "peers.json", bytes, parses);
  return {};
}

// A file that does not parse reads as no peers, and the run says so: shown or
// used, its peers would otherwise just be missing.
PeerRegistry parse_or_empty(std::string_view bytes, const fs::path& path) {
  auto parsed = peer_registry_from_json(bytes);
  if (parsed) return std::move(parsed).value();
  warn_unreadable_file(state::file_error("parse", path, std::move(parsed).error()), "its peers are left out");
  return PeerRegistry{};
}

// Loading can write: a missing file is created with an empty registry, and a cleaned registry is
// stored again. That is why callers need the lock even for a plain load. A failed save after
// cleaning is ignored, since the cleaned registry in memory is still usable.
Result<PeerRegistry> load_unlocked(const fs::path& path) {
  if (!state::exists(path)) {
    PeerRegistry reg;
    if (path.has_parent_path()) QF_CHECK(state::create_dirs(path.parent_path()));
    QF_CHECK(save_unlocked(reg, path));
    return reg;
  }
  QF_TRY(bytes, state::read_bytes(path));
  PeerRegistry reg = parse_or_empty(bytes, path);
  // A registry that did not parse is left for the next save to replace (and
  // keep aside); the clean-up of an empty registry changes nothing.
  if (clean_peer_registry(reg)) (void)save_unlocked(reg, path);
  return reg;
}

// When neither file exists, the primary name is returned so that load_unlocked creates that one.
fs::path default_load_path(const fs::path& dir) {
  fs::path primary = join(dir, "peers-default.json");
  if (state::exists(primary)) return primary;
  fs::path legacy = join(dir, "peers.json");
  if (state::exists(legacy)) return legacy;
  return primary;
}

// A peers file an earlier build wrote under the mesh name as typed
// ("peers-Work.json", "peers-DEFAULT.json") holds peers the mesh still has:
// its entries join the mesh's one file under that file's lock, and the old
// file is kept beside it as "<name>.merged-<ms>". A file that does not read
// is left where it is.
void adopt_other_spellings(const fs::path& dir, const std::string& name) {
  // A first look without the lock keeps the usual case, with nothing to merge, cheap. The list is
  // read again under the lock because another process may have finished the merge in between.
  if (mesh_name_spellings_in(dir, "peers-", ".json", name).empty()) return;
  fs::path target = name == "default" ? default_load_path(dir) : join(dir, "peers-" + name + ".json");
  auto lock = lock_state_file(lock_target(target));
  if (!lock) return;
  auto spellings = mesh_name_spellings_in(dir, "peers-", ".json", name);
  if (spellings.empty()) return;
  PeerRegistry reg;
  if (state::exists(target)) {
    // Giving up here leaves the old files untouched; saving without the target's own peers would
    // lose them.
    auto loaded = load_unlocked(target);
    if (!loaded) return;
    reg = std::move(loaded).value();
  }
  std::vector<fs::path> merged;
  for (const auto& x : spellings) {
    fs::path other = join(dir, "peers-" + x + ".json");
    auto bytes = state::read_bytes(other);
    if (!bytes) continue;
    auto parsed = peer_registry_from_json(*bytes);
    if (!parsed) continue;
    // Revocations from each file are collected before the clean-up below, so one recorded in the
    // last file also removes a peer merged from the first.
    reg.revoked.insert(parsed->revoked.begin(), parsed->revoked.end());
    for (auto& [key, e] : parsed->peers) merge_peer_entry(reg, std::move(e));
    merged.push_back(std::move(other));
  }
  if (merged.empty()) return;
  // A peer revoked under either spelling stays revoked.
  (void)clean_peer_registry(reg);
  // The old files are renamed only after the merged registry is stored. If the save fails they
  // stay in place, and the next call can try again.
  if (!save_unlocked(reg, target)) return;
  std::string suffix = fmt::format(".merged-{}", now_ms());
  for (const auto& other : merged) {
    fs::path aside = other;
    aside += suffix;
    (void)::rename(other.c_str(), aside.c_str());
  }
}

}  // namespace

Result<fs::path> peers_file_for_mesh(const fs::path& dir, std::string_view mesh) {
  QF_TRY(name, mesh_file_name(mesh));
  adopt_other_spellings(dir, name);
  if (name == "default") return default_load_path(dir);
  return join(dir, "peers-" + name + ".json");
}

// For "default" this differs from the load path, which prefers peers-default.json. The two stay
// together because save_unlocked writes both files under their shared lock.
Result<fs::path> peers_save_file_for_mesh(const fs::path& dir, std::string_view mesh) {
  QF_TRY(name, mesh_file_name(mesh));
  adopt_other_spellings(dir, name);
  if (name == "default") return join(dir, "peers.json");
  return join(dir, "peers-" + name + ".json");
}

Result<PeerRegistry> peer_registry_from_json(std::string_view text) {
  // A peer id given twice in the map keeps its later entry.
  static const json::LastEntryWins kLaterPeerWins{{{"peers"}}};
  QF_TRY(v, json::parse_strict(text, kLaterPeerWins));
  json::Json scratch;
  QF_TRY(r, state::open_record(v, "PeerRegistry", {"peers", "revoked"}, 1, scratch));
  PeerRegistry reg;
  const json::Json* peers = r.find("peers");
  // "peers" is required, even if empty, while a file without "revoked" simply has no revocations.
  if (!peers) return Error(r.missing("peers"));
  if (!peers->is_object()) return Error("invalid type: " + json::describe(*peers) + ", expected a map");
  for (const auto& [key, value] : peers->items()) {
    QF_TRY(e, peer_entry_from_json(value));
    // The key is taken as written and may differ from the entry's own peer_id; clean_peer_registry
    // settles that later.
    reg.peers[key] = std::move(e);
  }
  if (const json::Json* rev = r.find("revoked")) {
    QF_TRY(list, json::to_string_list(*rev));
    reg.revoked.insert(list.begin(), list.end());
  }
  return reg;
}

std::string peer_registry_to_json(const PeerRegistry& reg) {
  json::Json peers = json::Json::object();
  for (const auto& [key, e] : reg.peers) {
    json::Json j = json::Json::object();
    j["peer_id"] = e.peer_id;
    j["host"] = e.host;
    j["port"] = e.port;
    j["cert_fingerprint"] = e.cert_fingerprint;
    j["is_trusted"] = e.is_trusted;
    j["paired_at_ms"] = e.paired_at_ms;
    // Fields left out when empty or 0 read back as exactly those defaults, so nothing is lost in a
    // round trip.
    if (!e.platform.empty()) j["platform"] = e.platform;
    if (!e.version.empty()) j["version"] = e.version;
    if (!e.verified_host.empty()) j["verified_host"] = e.verified_host;
    if (e.verified_port != 0) j["verified_port"] = e.verified_port;
    peers[key] = std::move(j);
  }
  json::Json root = json::Json::object();
  root["peers"] = std::move(peers);
  root["revoked"] = json::Json::array();
  for (const auto& id : reg.revoked) root["revoked"].push_back(id);
  return json::pretty(root);
}

std::optional<std::string> find_loopback_placeholder_peer(const PeerRegistry& reg,
                                                          std::optional<std::string_view> after) {
  return next_key(reg, after, is_loopback_placeholder);
}

std::optional<std::string> find_noncanonical_peer_key(const PeerRegistry& reg, std::optional<std::string_view> after) {
  return next_key(reg, after, is_noncanonical);
}

// The order of the steps matters. Revoked and placeholder entries go first so that they cannot
// take part in a merge. Re-filing under canonical ids follows, after which each key equals its
// entry's peer_id, and the merge by address relies on that to erase entries by peer_id. Platforms
// are settled last, on the entries that remain.
bool clean_peer_registry(PeerRegistry& reg) {
  bool changed = false;
  for (const auto& id : reg.revoked) reg.peers.erase(id);

  // Keys are gathered before anything is erased, so the search never runs over a map that is
  // changing.
  std::vector<std::string> placeholders;
  for (auto k = find_loopback_placeholder_peer(reg); k; k = find_loopback_placeholder_peer(reg, *k))
    placeholders.push_back(*k);
  for (const auto& k : placeholders) {
    reg.peers.erase(k);
    // Revoking the key as well makes the first step drop the placeholder if it turns up again.
    reg.revoked.insert(k);
    changed = true;
  }

  std::vector<std::string> noncanonical;
  for (auto k = find_noncanonical_peer_key(reg); k; k = find_noncanonical_peer_key(reg, *k))
    noncanonical.push_back(*k);
  for (const auto& k : noncanonical) {
    auto node = reg.peers.extract(k);
    if (node.empty()) continue;
    PeerEntry e = std::move(node.mapped());
    // A blank peer_id falls back to the map key, so an entry that lacks its own id still gets a
    // name.
    std::string id = !is_blank(e.peer_id) ? canonicalize_peer_id(e.peer_id) : canonicalize_peer_id(k);
    e.peer_id = id;
    auto it = reg.peers.find(id);
    if (it != reg.peers.end()) {
      PeerEntry& keep = it->second;
      // The entry already filed under the canonical id keeps its host, port and trust; the other
      // one only fills blanks.
      if (is_blank(keep.platform) && !is_blank(e.platform)) keep.platform = e.platform;
      if (is_blank(keep.version) && !is_blank(e.version)) keep.version = e.version;
      // The newer pairing supplies both time and fingerprint: with 200 against a kept 100, the
      // time becomes 200 and the fingerprint follows unless it is empty. On a tie the kept entry
      // stays as it is.
      if (e.paired_at_ms > keep.paired_at_ms) {
        keep.paired_at_ms = e.paired_at_ms;
        if (!e.cert_fingerprint.empty()) keep.cert_fingerprint = e.cert_fingerprint;
      }
    } else {
      reg.peers.emplace(id, std::move(e));
    }
    changed = true;
  }

  // One entry per non-loopback address and port.
  std::map<std::pair<std::string, uint16_t>, std::vector<PeerEntry>> groups;
  for (const auto& [key, e] : reg.peers) {
    std::string h = ascii_lower(trim(e.host));
    // Loopback means a different machine to each peer, and a blank host means none, so neither
    // shows that two entries are the same device.
    if (h.empty() || h == "::1" || h == "127.0.0.1" || h == "localhost") continue;
    // Groups hold copies, so erasing from the registry below does not disturb them.
    groups[{h, e.port}].push_back(e);
  }
  for (auto& kv : groups) {
    auto& group = kv.second;
    if (group.size() < 2) continue;
    std::stable_sort(group.begin(), group.end(), [](const PeerEntry& a, const PeerEntry& b) {
      // A real name beats a placeholder whatever its age: "mymac-bob-falcon" paired at 100 is kept
      // over "node-7" paired at 900. Among equals the latest pairing comes first, and full ties
      // stay in key order.
      bool ga = is_generic_host_name(a.peer_id), gb = is_generic_host_name(b.peer_id);
      if (ga != gb) return !ga;
      return a.paired_at_ms > b.paired_at_ms;
    });
    const PeerEntry& keeper = group.front();
    // Finds the first non-blank value in sorted order, but only from the keeper or a placeholder.
    // Another properly named peer at this address may be a different device, so its platform and
    // version are not borrowed.
    auto donor = [&](std::string PeerEntry::*field) -> std::optional<std::string> {
      for (const auto& e : group) {
        std::string_view v = trim(e.*field);
        if (!v.empty() && (eq_ignore_ascii_case(e.peer_id, keeper.peer_id) || is_generic_host_name(e.peer_id)))
          return std::string(v);
      }
      return std::nullopt;
    };
    auto platform = donor(&PeerEntry::platform);
    auto version = donor(&PeerEntry::version);
    for (size_t i = 1; i < group.size(); ++i) {
      // Erased without being revoked, unlike the loopback placeholders above.
      reg.peers.erase(group[i].peer_id);
      changed = true;
    }
    auto it = reg.peers.find(keeper.peer_id);
    if (it == reg.peers.end()) continue;
    // No need to set changed here, because a group of two or more has already erased an entry.
    if (is_blank(it->second.platform) && platform) it->second.platform = *platform;
    if (is_blank(it->second.version) && version) it->second.version = *version;
  }

  for (auto& [key, e] : reg.peers) {
    std::string p = normalize_platform(e.peer_id);
    if (p == "ios" || p == "android") {
      // For phones the id overrules a stored platform, as in resolve_peer_platform; for other
      // peers the id only fills a blank one.
      if (e.platform != p) {
        e.platform = p;
        changed = true;
      }
      if (e.port == 5287) {
        e.port = 5288;
        changed = true;
      }
    } else if (is_blank(e.platform) && !p.empty()) {
      e.platform = p;
      changed = true;
    }
  }
  return changed;
}

Result<PeerRegistry> load_peer_registry(const fs::path& path) {
  QF_TRY(lock, lock_state_file(lock_target(path)));
  return load_unlocked(path);
}

// Creates and stores nothing itself: a missing file reads as an empty registry, and the clean-up
// applies only to the returned copy.
Result<PeerRegistry> read_peer_registry_file(const fs::path& path) {
  // No lock: saves replace the file whole by a rename, and taking the lock
  // would create its lock file for any mesh name a caller sends.
  if (!state::exists(path)) return PeerRegistry{};
  QF_TRY(bytes, state::read_bytes(path));
  PeerRegistry reg = parse_or_empty(bytes, path);
  (void)clean_peer_registry(reg);
  return reg;
}

Result<PeerRegistry> load_peer_registry_for_mesh(const fs::path& dir, std::string_view mesh) {
  QF_TRY(path, peers_file_for_mesh(dir, mesh));
  return load_peer_registry(path);
}

// Resolving the path may still merge other spellings on disk under the lock; only the read that
// follows goes without it.
Result<PeerRegistry> read_peer_registry_for_mesh(const fs::path& dir, std::string_view mesh) {
  QF_TRY(path, peers_file_for_mesh(dir, mesh));
  return read_peer_registry_file(path);
}

// Replaces the whole file, so a registry loaded earlier overwrites whatever was saved in the
// meantime. To change existing contents, use update_peer_registry, which loads and saves under one
// lock.
Status save_peer_registry(const PeerRegistry& reg, const fs::path& path) {
  QF_TRY(lock, lock_state_file(lock_target(path)));
  return save_unlocked(reg, path);
}

Status save_peer_registry_for_mesh(const PeerRegistry& reg, const fs::path& dir, std::string_view mesh) {
  QF_TRY(path, peers_save_file_for_mesh(dir, mesh));
  return save_peer_registry(reg, path);
}

// The lock is held from load to save, so no other holder's change can fall between them. When
// mutate returns an error its edits are dropped, though the load may already have stored a cleaned
// registry.
Status update_peer_registry(const fs::path& path, const std::function<Status(PeerRegistry&)>& mutate) {
  QF_TRY(lock, lock_state_file(lock_target(path)));
  QF_TRY(reg, load_unlocked(path));
  QF_CHECK(mutate(reg));
  return save_unlocked(reg, path);
}

Status update_peer_registry_for_mesh(const fs::path& dir, std::string_view mesh,
                                     const std::function<Status(PeerRegistry&)>& mutate) {
  // Both paths are resolved before locking, because merging other spellings takes the lock on the
  // same file itself.
  QF_TRY(load_path, peers_file_for_mesh(dir, mesh));
  QF_TRY(save_path, peers_save_file_for_mesh(dir, mesh));
  // One lock covers both paths: they differ only for "default", where lock_target maps peers.json
  // and peers-default.json to the same name.
  QF_TRY(lock, lock_state_file(lock_target(load_path)));
  QF_TRY(reg, load_unlocked(load_path));
  QF_CHECK(mutate(reg));
  return save_unlocked(reg, save_path);
}

}  // namespace qf
