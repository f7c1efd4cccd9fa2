#include "core/peer_tls/caller.hpp"

#include <dirent.h>
#include <functional>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include "core/base/text.hpp"
#include "core/config/peer_ids.hpp"
#include "core/peer_tls/certificate.hpp"

namespace qf::tls {

namespace {

bool is_peers_file_name(std::string_view name) {
  return name == "peers.json" || (name.starts_with("peers-") && name.ends_with(".json") && name.size() > 11);
}

bool is_revoked(const PeerRegistry& reg, std::string_view key) {
  return reg.revoked.count(std::string(key)) > 0 || reg.revoked.count(canonicalize_peer_id(key)) > 0;
}

bool names(const std::string& key, const PeerEntry& e, std::string_view id, const std::string& canonical) {
  return key == id || key == canonical || eq_ignore_ascii_case(e.peer_id, id) ||
         eq_ignore_ascii_case(e.peer_id, canonical);
}

// The registry's entry (key and entry) that `id` names and `fingerprint`
// is pinned for, trusted and unrevoked.
const std::pair<const std::string, PeerEntry>* pinned_entry(const PeerRegistry& reg, std::string_view id,
                                                            std::string_view fingerprint) {
  if (id.empty() || !is_pinned_fingerprint(fingerprint)) return nullptr;
  const std::string canonical = canonicalize_peer_id(id);
  for (const auto& kv : reg.peers) {
    const auto& [key, e] = kv;
    if (!e.is_trusted || !names(key, e, id, canonical) || is_revoked(reg, key)) continue;
    if (e.cert_fingerprint == fingerprint) return &kv;
  }
  return nullptr;
}

struct FileStamp {
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The peers files of one configuration directory as last read.
struct TrustSnapshot {
  std::map<std::string, FileStamp> stamps;
  std::vector<PeerRegistry> registries;
};

std::map<std::string, FileStamp> current_stamps(const std::filesystem::path& dir) {
  std::map<std::string, FileStamp> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (!is_peers_file_name(e->d_name)) continue;
    struct stat st;
    if (::stat((dir / e->d_name).c_str(), &st) != 0) continue;
    out[e->d_name] = FileStamp{st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  ::closedir(d);
  return out;
}

}  // namespace

const PeerEntry* caller_entry(const PeerRegistry& reg, const VerifiedCaller& caller) {
  if (caller.own_user) return nullptr;
  const auto* kv = pinned_entry(reg, caller.peer_id, caller.fingerprint);
  return kv ? &kv->second : nullptr;
}

bool mesh_trusts_caller(const PeerRegistry& reg, const VerifiedCaller& caller) {
  return caller.own_user || caller_entry(reg, caller) != nullptr;
}

std::optional<std::string> named_node_id(std::string_view header_value) {
  std::string id(trim(header_value.substr(0, header_value.find('@'))));
  if (id.empty()) return std::nullopt;
  return id;
}

namespace {

// Calls `visit` with every registry of `config_dir`'s peers files, read
// again only when one of them changed, until it returns true.
bool any_registry(const std::filesystem::path& config_dir, const std::function<bool(const PeerRegistry&)>& visit) {
  static std::mutex mu;
  static std::map<std::string, TrustSnapshot> snapshots;
  auto stamps = current_stamps(config_dir);
  std::lock_guard lock(mu);
  TrustSnapshot& snap = snapshots[config_dir.string()];
  if (snap.stamps != stamps || snap.registries.size() != stamps.size()) {
    snap.registries.clear();
    // Read only: a refused caller must leave every file as it was.
    for (const auto& [name, stamp] : stamps)
      if (auto reg = read_peer_registry_file(config_dir / name)) snap.registries.push_back(std::move(reg).value());
    snap.stamps = std::move(stamps);
    // A file that failed to read is tried again at the next call.
    if (snap.registries.size() != snap.stamps.size()) snap.stamps.clear();
  }
  for (const auto& reg : snap.registries)
    if (visit(reg)) return true;
  return false;
}

}  // namespace

std::optional<VerifiedCaller> resolve_caller(const std::filesystem::path& config_dir, const CallerProof& proof,
                                             const std::optional<std::string>& named_id) {
  if (proof.own_user) return VerifiedCaller{{}, proof.fingerprint, true};
  if (!named_id || !is_pinned_fingerprint(proof.fingerprint)) return std::nullopt;
  // The caller goes by the id of the entry it matched, not by the call's
  // spelling of it ("DESK-BOB-NOVA" names desk-bob-nova): handlers find its
  // entry, its away mark and its known clips under that id.
  std::optional<VerifiedCaller> out;
  any_registry(config_dir, [&](const PeerRegistry& reg) {
    const auto* kv = pinned_entry(reg, *named_id, proof.fingerprint);
    if (kv) out = VerifiedCaller{kv->first, proof.fingerprint, false};
    return kv != nullptr;
  });
  return out;
}

std::optional<VerifiedCaller> resolve_certificate(const std::filesystem::path& config_dir, const CallerProof& proof) {
  if (proof.own_user) return VerifiedCaller{{}, proof.fingerprint, true};
  if (!is_pinned_fingerprint(proof.fingerprint)) return std::nullopt;
  std::optional<VerifiedCaller> out;
  any_registry(config_dir, [&](const PeerRegistry& reg) {
    for (const auto& [key, e] : reg.peers)
      if (e.is_trusted && e.cert_fingerprint == proof.fingerprint && !is_revoked(reg, key)) {
        out = VerifiedCaller{key, proof.fingerprint, false};
        return true;
      }
    return false;
  });
  return out;
}

}  // namespace qf::tls
