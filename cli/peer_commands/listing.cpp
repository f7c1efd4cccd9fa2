// `peers`: the trusted peers of a mesh as the listing shows them (not
// revoked, not this device, sorted by id ignoring case). Ids, hosts,
// platforms and versions come from other devices: text output shows them
// through the terminal filter, JSON carries them as data. An entry without a
// pinned certificate fingerprint (paired by an earlier build) is served
// nothing but pairing: both forms say it must pair again.
#include <fmt/format.h>

#include "cli/peer_commands/output.hpp"
#include "cli/peer_commands/peer_commands.hpp"
#include "cli/peer_commands/peer_services.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/version_compare.hpp"
#include "core/config/device_name.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_revocation.hpp"
#include "core/config/peer_trust.hpp"
#include "core/config/preferences.hpp"
#include "core/peer_tls/certificate.hpp"

namespace qf {

namespace {

std::string row_suffix(const PeerEntry& p) {
  const std::string platform = resolve_peer_platform(p);
  const std::string version = version_label(p.version);
  if (!platform.empty())
    return version.empty() ? fmt::format(" [{}]", platform) : fmt::format(" [{} {}]", platform, version);
  if (!version.empty()) return fmt::format(" [{}]", version);
  return {};
}

std::string local_peer_id_of(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "config.json";
  AppPreferences prefs = load_preferences_file(path).value_or(default_app_preferences());
  return ensure_local_peer_id(prefs, path);
}

}  // namespace

std::string format_mesh_peers_text(const std::string& mesh, const std::string& local_peer_id,
                                   const std::vector<PeerEntry>& peers) {
  std::string text = fmt::format("QuillFern Trusted Peers (Mesh: {}):\n", sanitize_for_terminal(mesh));
  text += fmt::format("  Local Peer: {}\n", sanitize_for_terminal(local_peer_id));
  if (peers.empty()) {
    text += fmt::format("  No remote peers paired on mesh '{}'. Run 'quillfern pair' to link a device.\n",
                        sanitize_for_terminal(mesh));
    return text;
  }
  text += fmt::format("  Remote Peers ({}):\n", peers.size());
  // A peer paired by an earlier build has no certificate to call it by: it
  // gets nothing but pairing until it pairs again.
  for (const auto& p : peers)
    text += fmt::format("    • {} {} ({}:{}){}{}\n", platform_badge(p), sanitize_for_terminal(p.peer_id),
                        sanitize_for_terminal(p.host), p.port, sanitize_for_terminal(row_suffix(p)),
                        is_pinned_fingerprint(p.cert_fingerprint) ? "" : " — pair again");
  return text;
}

std::string format_mesh_peers_json(const std::vector<PeerEntry>& peers) {
  json::Json arr = json::Json::array();
  for (const auto& p : peers) {
    json::Json o = json::Json::object();
    o["cert_fingerprint"] = utf8_lossy(p.cert_fingerprint);
    o["cert_fingerprint_sha256"] = utf8_lossy(p.cert_fingerprint);
    o["host"] = utf8_lossy(p.host);
    o["is_trusted"] = p.is_trusted;
    o["pair_again"] = !is_pinned_fingerprint(p.cert_fingerprint);
    o["paired_at_ms"] = p.paired_at_ms;
    o["peer_id"] = utf8_lossy(p.peer_id);
    o["platform"] = utf8_lossy(resolve_peer_platform(p));
    o["port"] = p.port;
    o["trusted"] = p.is_trusted;
    o["version"] = utf8_lossy(p.version);
    arr.push_back(std::move(o));
  }
  return json::pretty(arr) + "\n";
}

Status print_mesh_peers(const std::filesystem::path& config_dir, const std::string& mesh, bool json) {
  const std::string local_id = local_peer_id_of(config_dir);
  PeerRegistry reg;
  if (auto path = peers_file_for_mesh(config_dir, mesh))
    if (auto loaded = load_peer_registry(*path)) reg = std::move(*loaded);
  const auto peers = active_peer_list(reg, local_id);
  return peer_output::to_stdout(json ? format_mesh_peers_json(peers) : format_mesh_peers_text(mesh, local_id, peers));
}

rt::Task<Status> run_peers_listing_command(std::filesystem::path config_dir, std::string mesh, bool json) {
  auto probe = peer_services().probe_lan_peers(config_dir, mesh);
  co_await std::move(probe);
  co_return print_mesh_peers(config_dir, mesh, json);
}

}  // namespace qf
