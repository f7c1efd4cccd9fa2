// The SyncClips exchange around the clips: the request's values, what the
// answer's metadata says about the peer, its mesh id, and which clips the
// peer holds.
#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/net/local_ip.hpp"
#include "core/peer_http/peer_http.hpp"
#include "core/vault/layout.hpp"
#include "daemon/server/known_prefixes.hpp"
#include "daemon/sync/peer_reach.hpp"
#include "daemon/sync/round_steps.hpp"
#include "daemon/sync/seams.hpp"

namespace qf::sync {

namespace {

// Readable metadata text: tab and printable ASCII only.
bool readable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

std::optional<std::string> readable_trimmed(const rpc::Metadata& md, std::string_view key) {
  const std::string* v = rpc::find_metadata(md, key);
  if (!v || !readable_value(*v)) return std::nullopt;
  std::string t(trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

bool is_short_round(uint64_t budget_ms) { return budget_ms <= 1200; }

std::chrono::milliseconds round_request_timeout(uint64_t budget_ms) {
  uint64_t floor = is_short_round(budget_ms) ? 1000 : 12000;
  return std::chrono::milliseconds(std::max(budget_ms, floor));
}

RoundEnv real_round_env(const std::string& host) {
  RoundEnv env;
  env.config_dir = resolve_config_dir();
  env.local_ip = detect_local_ip(host);
  env.own_addresses = sync_seams().list_local_addresses();
  // The port this node's service listens on, as a push's announcement names
  // it: a peer's AnnounceClip handler moves this node's entry to the port
  // named there. A daemon on another port that named 5288 here was moved
  // by its own round's announcements to a port nobody listens on, and the
  // peer's next catch-up reached it only when this node's loop came round
  // to announce every clip itself (39-80 s instead of 1.5 s for 5,000).
  env.advertised_port = own_service_port(env.config_dir);
  return env;
}

std::string have_prefixes_value(const vault::VaultPaths& vault, const vault::VaultIndex& index) {
  // Every clip's prefix in the order the value lists them, each clip's blob
  // looked at (a placeholder stands in for a payload this node does not
  // hold) only until the value is full: a look at every blob of a vault of
  // 10,000 clips took longer than the rest of the round's start.
  std::vector<std::pair<std::string_view, const vault::StoredClipEntry*>> order;
  order.reserve(index.clips.size());
  for (const auto& [id, clip] : index.clips)
    order.emplace_back(std::string_view(id).substr(0, server::clip_prefix(id).size()), &clip);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> prefixes;
  for (const auto& [prefix, clip] : order) {
    if (prefixes.size() >= kMaxHavePrefixes) break;
    if (!prefixes.empty() && prefixes.back() == prefix) continue;
    if (clip->payload_size_bytes >= 9 && vault::clip_blob_size(vault.blobs_dir, clip->clip_id) == 24) continue;
    prefixes.push_back(prefix);
  }
  if (prefixes.empty()) return "none";
  return fmt::format("{}", fmt::join(prefixes, ","));
}

std::string endpoint_value(const Round& r) { return fmt::format("{}:{}", r.env.local_ip, r.env.advertised_port); }

rpc::Metadata sync_request_metadata(const Round& r, const std::string& have_prefixes) {
  // The client leaves out a value it may not send; the call goes ahead.
  return {{"x-quillfern-have-prefixes", have_prefixes},
          {"x-quillfern-endpoint", endpoint_value(r)},
          {"x-quillfern-node-id", r.node_id},
          {"x-quillfern-platform", std::string(kPeerPlatform)},
          {"x-quillfern-version", std::string(kPeerVersion)}};
}

void read_response_metadata(Round& r, const rpc::Metadata& md) {
  r.peer_platform = readable_trimmed(md, "x-quillfern-platform");
  r.peer_version = readable_trimmed(md, "x-quillfern-version");
  r.peer_prefixes.clear();
  if (const std::string* v = rpc::find_metadata(md, "x-quillfern-have-prefixes"); v && readable_value(*v)) {
    std::string_view rest = *v;
    while (true) {
      size_t comma = rest.find(',');
      std::string piece = ascii_lower(trim(rest.substr(0, comma)));
      if (!piece.empty() && piece != "none") r.peer_prefixes.insert(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (r.peer_platform) {
    std::string p = ascii_lower(*r.peer_platform);
    if (p.starts_with("android") || p.starts_with("ios")) r.mobile_peer = true;
  }
}

void adopt_mesh_id(const Round& r, const std::string& mesh_id) {
  if (mesh_id.empty() || mesh_id == kNilMeshId) return;
  (void)update_mesh_registry(mesh_registry_path(r.env.config_dir), [&](MeshRegistry& reg) -> Status {
    for (auto& m : reg.meshes) {
      if (!eq_ignore_ascii_case(m.name, r.mesh)) continue;
      // A mesh that has an id keeps it, whatever the peer says.
      if (!m.mesh_id.empty() && m.mesh_id != kNilMeshId) break;
      m.mesh_id = mesh_id;
      return {};
    }
    return Error("unchanged");
  });
}

void record_peer_prefixes(const Round& r) {
  if (r.held_by_peer.empty()) return;
  std::vector<std::string> ids(r.held_by_peer.begin(), r.held_by_peer.end());
  server::remember_known_prefixes(server::known_prefix_keys(r.host, std::nullopt), ids);
}

}  // namespace qf::sync
