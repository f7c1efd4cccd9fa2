#include "daemon/sync/push_plan.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "core/peer_tls/certificate.hpp"
#include "core/peer_tls/pin.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/sealed_markers.hpp"
#include "core/vault/store.hpp"
#include "daemon/sync/peer_reach.hpp"

namespace qf::sync {

namespace {

bool first_mime_is_text(const std::vector<std::string>& mimes) {
  return !mimes.empty() && mimes[0].size() >= 5 && mimes[0].starts_with("text/");
}

uint64_t inline_limit(std::string_view platform) {
  std::string p = ascii_lower(platform);
  return (p.starts_with("android") || p.starts_with("ios")) ? kPhoneInlineLimit : kInlineLimit;
}

}  // namespace

std::optional<std::string> build_remote_placeholder(const std::optional<vault::Key32>& key, std::string_view nonce) {
  if (!key) return std::nullopt;
  vault::Key32 k = *key;
  auto sealed = vault::seal_remote_placeholder(k, nonce);
  vault::zeroize_key32(k);
  if (!sealed) return std::nullopt;
  return std::move(sealed).value();
}

std::string announced_origin(const std::string& origin, const std::string& mesh) {
  if (mesh.size() == 7 && eq_ignore_ascii_case(mesh, "default")) return origin;
  return origin + "@" + mesh;
}

namespace {

bool is_push_target(const std::string& id, const PeerEntry& peer, const std::optional<std::string>& exclude_peer_id,
                    const std::optional<std::string>& exclude_host, uint16_t own_port) {
  if (exclude_peer_id && eq_ignore_ascii_case(*exclude_peer_id, id)) return false;
  if (exclude_host && eq_ignore_ascii_case(*exclude_host, peer.host)) return false;
  if (!peer.is_trusted || is_blank(peer.host)) return false;
  // An entry an earlier build paired has no certificate to call it by: it
  // gets nothing but pairing until it pairs again.
  if (!tls::is_pinned_fingerprint(peer.cert_fingerprint)) return false;
  // This device's own entry; the same hosts on another port are peers.
  return !((peer.host == "127.0.0.1" || eq_ignore_ascii_case(peer.host, "localhost")) && peer.port == own_port);
}

}  // namespace

bool has_push_targets(const std::filesystem::path& config_dir, const std::string& mesh,
                      const std::optional<std::string>& exclude_peer_id, const std::optional<std::string>& exclude_host) {
  auto loaded = load_peer_registry_for_mesh(config_dir, mesh);
  if (!loaded) return false;
  const uint16_t own_port = own_service_port(config_dir);
  return std::any_of(loaded->peers.begin(), loaded->peers.end(), [&](const auto& p) {
    return is_push_target(p.first, p.second, exclude_peer_id, exclude_host, own_port);
  });
}

std::optional<PushPlan> plan_push(const std::filesystem::path& config_dir, const vault::StoredClipEntry& entry,
                                  const std::string& mesh, const std::optional<std::string>& exclude_peer_id,
                                  const std::optional<std::string>& exclude_host) {
  auto loaded = load_peer_registry_for_mesh(config_dir, mesh);
  if (!loaded || loaded->peers.empty()) return std::nullopt;
  const PeerRegistry& reg = *loaded;
  const uint16_t own_port = own_service_port(config_dir);
  auto target = [&](const std::string& id, const PeerEntry& peer) {
    return is_push_target(id, peer, exclude_peer_id, exclude_host, own_port);
  };
  // Asked before the blob is read and the markers sealed: reading and
  // sealing a thousand clips for nobody held up the end of a catch-up.
  if (std::none_of(reg.peers.begin(), reg.peers.end(), [&](const auto& p) { return target(p.first, p.second); }))
    return std::nullopt;
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) return std::nullopt;
  uint64_t blob_size = vault::clip_blob_size(paths->blobs_dir, entry.clip_id);
  if (blob_size == 0) return std::nullopt;
  auto blob_read = vault::read_clip_blob_file(paths->blobs_dir, entry.clip_id);
  if (!blob_read || !*blob_read) return std::nullopt;
  const std::string& blob = **blob_read;

  std::optional<vault::Key32> key;
  if (auto k = vault::load_or_create_vault_key(*paths)) key = *k;
  std::optional<std::string> placeholder;
  if (entry.nonce.size() == vault::kNonceBytes) placeholder = build_remote_placeholder(key, entry.nonce);
  // Content and names travel sealed (both transports send this list); a
  // clip that cannot be sealed is not pushed.
  auto wire_mimes = vault::seal_wire_markers(entry.mime_types, entry.clip_id, key);
  if (key) vault::zeroize_key32(*key);
  if (!wire_mimes) return std::nullopt;
  bool text = first_mime_is_text(entry.mime_types);
  const bool stored_placeholder = vault::is_placeholder_size(blob_size, entry.payload_size_bytes);

  rpc::ClipMetadata meta;
  meta.clip_id = entry.clip_id;
  meta.origin_node_id = announced_origin(entry.origin_node_id, mesh);
  meta.timestamp_ms = entry.timestamp_ms;
  meta.mime_types = std::move(*wire_mimes);
  meta.payload_size_bytes = static_cast<int64_t>(entry.payload_size_bytes);
  meta.nonce = entry.nonce;
  meta.is_pinned = entry.is_pinned;
  meta.ttl_seconds = entry.ttl_seconds;

  std::string local_id = local_peer_id_or(config_dir, "");

  PushPlan plan;
  plan.config_dir = config_dir;
  for (const auto& [id, peer] : reg.peers) {
    if (!target(id, peer)) continue;
    // A placeholder held here goes out made afresh, never as stored: earlier
    // builds stored theirs under the mesh key with the blob's nonce.
    if (stored_placeholder && !placeholder) continue;
    bool use_placeholder =
        stored_placeholder || (blob_size > inline_limit(peer.platform) && !text && placeholder.has_value());
    std::string_view payload = use_placeholder ? std::string_view(*placeholder) : std::string_view(blob);
    std::string_view ct = payload, tag;
    if (payload.size() >= vault::kTagBytes) {
      ct = payload.substr(0, payload.size() - vault::kTagBytes);
      tag = payload.substr(payload.size() - vault::kTagBytes);
    }
    if (entry.payload_size_bytes != 0 && ct.empty()) continue;

    PeerPushRequest r;
    r.peer_id = id;
    r.host = peer.host;
    r.port = peer.port;
    r.pin = *tls::pin_for(peer);
    r.own_node_id = local_id;
    r.own_port = own_port;
    r.mesh = mesh;
    r.entry = entry;
    r.ciphertext = std::string(ct);
    r.tag = std::string(tag);
    // The payload joins the message only when it is sent: one copy per peer.
    r.announcement.metadata = meta;
    plan.requests.push_back(std::move(r));
  }
  return plan;
}

}  // namespace qf::sync
