// `sync`: the LAN probe first, then one pass with every trusted peer (or the
// chosen one) and the Bluetooth receiver, all at once; rows in the order the
// passes finish. An unreachable peer is still a row, with 0 and 0.
#include <fmt/format.h>

#include "cli/peer_commands/output.hpp"
#include "cli/peer_commands/peer_commands.hpp"
#include "cli/peer_commands/peer_services.hpp"
#include "cli/peer_commands/task_set.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/config/device_name.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/layout.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/round.hpp"

namespace qf {

namespace {

constexpr uint64_t kSyncBudgetMs = 2500;
constexpr std::string_view kBluetoothId = "bluetooth-rfcomm";

struct SyncRow {
  std::string peer_id;
  std::string host;
  uint16_t port = 0;
  uint64_t clips = 0;
  uint64_t peers = 0;
};

rt::Task<SyncRow> sync_one_peer(std::string peer_id, std::string host, uint16_t port, std::string mesh,
                                vault::VaultPaths paths, std::string local_id) {
  auto counts = co_await sync::sync_with_peers(std::move(paths), host, port, mesh, local_id, kSyncBudgetMs);
  SyncRow row;
  row.peer_id = std::move(peer_id);
  row.host = std::move(host);
  row.port = port;
  row.clips = counts.received;
  row.peers = counts.peer_changes;
  co_return row;
}

rt::Task<SyncRow> bluetooth_task(std::string mesh) {
  auto receive = peer_services().run_bluetooth_receiver(std::move(mesh));
  uint64_t received = co_await std::move(receive);
  SyncRow row;
  row.peer_id = std::string(kBluetoothId);
  row.host = "bt://rfcomm:27";
  row.port = 27;
  row.clips = received;
  co_return row;
}

rt::Task<void> fan_out_one(std::string id, std::string mesh) {
  (void)co_await sync::fan_out_clip_removal(std::move(id), std::move(mesh));
}

std::string local_peer_id_or_fallback(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "config.json";
  auto prefs = load_preferences_file(path);
  if (!prefs) return "node-local";
  return ensure_local_peer_id(*prefs, path);
}

}  // namespace

rt::Task<Status> run_sync_command(std::optional<std::string> selector, bool json, std::filesystem::path config_dir,
                                  std::string mesh) {
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) co_return paths.error();
  const std::string local_id = local_peer_id_or_fallback(config_dir);
  auto probe = peer_services().probe_lan_peers(config_dir, mesh);
  co_await std::move(probe);
  auto file = peers_file_for_mesh(config_dir, mesh);
  if (!file) co_return file.error();
  auto reg = load_peer_registry(*file);
  if (!reg) co_return reg.error();

  const std::string wanted = selector ? std::string(trim(*selector)) : std::string();
  std::vector<rt::Task<SyncRow>> tasks;
  for (const auto& [key, p] : reg->peers) {
    if (!p.is_trusted || is_blank(p.host)) continue;
    if (selector && !eq_ignore_ascii_case(key, wanted) && !eq_ignore_ascii_case(p.host, wanted)) continue;
    tasks.push_back(sync_one_peer(key, p.host, p.port, mesh, *paths, local_id));
  }
  if (!selector || eq_ignore_ascii_case(*selector, "bt") || eq_ignore_ascii_case(*selector, "bluetooth"))
    tasks.push_back(bluetooth_task(mesh));

  auto finished = co_await gather_in_completion_order(std::move(tasks));
  std::vector<SyncRow> rows;
  uint64_t total_clips = 0, total_peers = 0;
  for (auto& row : finished) {
    if (row.peer_id == kBluetoothId && row.clips == 0 && row.peers == 0) continue;
    total_clips += row.clips;
    total_peers += row.peers;
    rows.push_back(std::move(row));
  }

  if (json) {
    json::Json peers = json::Json::array();
    for (const auto& r : rows) {
      json::Json o = json::Json::object();
      o["host"] = utf8_lossy(r.host);
      o["peer_id"] = utf8_lossy(r.peer_id);
      o["port"] = r.port;
      o["synced_clips"] = r.clips;
      o["synced_peers"] = r.peers;
      peers.push_back(std::move(o));
    }
    json::Json o = json::Json::object();
    o["mesh"] = mesh;
    o["peers"] = std::move(peers);
    o["status"] = "success";
    o["total_synced_clips"] = total_clips;
    o["total_synced_peers"] = total_peers;
    co_return peer_output::to_stdout(json::pretty(o) + "\n");
  }
  if (!rows.empty())
    peer_output::to_stderr(fmt::format("✓ Synchronized mesh '{}': +{} clips, +{} peers across {} peer node(s).\n",
                             sanitize_for_terminal(mesh), total_clips, total_peers, rows.size()));
  else
    peer_output::to_stderr(fmt::format("No trusted peers available to synchronize on mesh '{}'.\n", sanitize_for_terminal(mesh)));
  co_return Status{};
}

rt::Task<void> join_peer_request_tasks(std::vector<std::pair<std::string, std::vector<std::string>>> removals) {
  std::vector<rt::Task<void>> tasks;
  for (auto& [mesh, ids] : removals)
    for (auto& id : ids) tasks.push_back(fan_out_one(id, mesh));
  co_await gather_all(std::move(tasks));
}

}  // namespace qf
