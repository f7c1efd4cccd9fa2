// `sync`: the LAN probe first, then one pass with every trusted peer (or the
// chosen one) and the Bluetooth receiver, all at once; rows in the order the
// passes finish. A peer that did not answer is named, and is no peer node
// synchronized; when none answered the command fails. A peer without a
// pinned certificate (paired by an earlier build) is not called: a warning
// names it instead of a row.
#include <fmt/format.h>

#include "cli/peer_commands/output.hpp"
#include "cli/peer_commands/peer_commands.hpp"
#include "cli/peer_commands/peer_services.hpp"
#include "cli/peer_commands/task_set.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/config/device_name.hpp"
#include "core/config/preferences.hpp"
#include "core/peer_tls/pin.hpp"
#include "core/vault/layout.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/round.hpp"

namespace qf {

namespace {

// Given to each peer's pass in full, not shared out: three peers get 2500 each, and the passes
// overlap.
constexpr uint64_t kSyncBudgetMs = 2500;
// Also the mark by which the row loop recognises the receiver's row and drops it when it is empty.
constexpr std::string_view kBluetoothId = "bluetooth-rfcomm";

struct SyncRow {
  std::string peer_id;
  std::string host;
  uint16_t port = 0;
  uint64_t clips = 0;
  uint64_t peers = 0;
  std::string wrong_key;  // the line of a peer whose address answered with another key
  bool answered = false;
};

// Arguments are taken by value because the task is queued first and runs later, when loop locals
// such as the pin are gone.
rt::Task<SyncRow> sync_one_peer(std::string peer_id, std::string host, uint16_t port, tls::PeerPin pin,
                                std::string mesh, vault::VaultPaths paths, std::string local_id) {
  // The host is copied into the call, since the row still needs it afterwards.
  auto counts =
      co_await sync::sync_with_peers(std::move(paths), host, port, std::move(pin), mesh, local_id, kSyncBudgetMs);
  SyncRow row;
  row.peer_id = std::move(peer_id);
  row.host = std::move(host);
  row.port = port;
  row.clips = counts.received;
  row.peers = counts.peer_changes;
  row.wrong_key = std::move(counts.wrong_key);
  row.answered = counts.answered;
  co_return row;
}

// Always yields a row, even for zero clips; the caller filters that one out before counting who
// answered.
rt::Task<SyncRow> bluetooth_task(std::string mesh) {
  auto receive = peer_services().run_bluetooth_receiver(std::move(mesh));
  uint64_t received = co_await std::move(receive);
  SyncRow row;
  row.peer_id = std::string(kBluetoothId);
  row.host = "bt://rfcomm:27";
  row.port = 27;
  row.clips = received;
  row.answered = true;  // a row only when something was received
  co_return row;
}

// Owns its strings, as the task outlives the loop that makes it. Dropping the count gives the
// plain void task that gather_all takes.
rt::Task<void> fan_out_one(std::string id, std::string mesh) {
  (void)co_await sync::fan_out_clip_removal(std::move(id), std::move(mesh));
}

// When config.json cannot be loaded, the fixed id "node-local" stands in, so the command goes on
// instead of failing.
std::string local_peer_id_or_fallback(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "config.json";
  auto prefs = load_preferences_file(path);
  if (!prefs) return "node-local";
  return ensure_local_peer_id(*prefs, path);
}

}  // namespace

// Failures before the passes start (vault paths, peers file) end the command with their own error.
// After that, a peer's trouble only shapes its row, and the command fails only if every row kept
// is unanswered or the JSON cannot be written.
rt::Task<Status> run_sync_command(std::optional<std::string> selector, bool json, std::filesystem::path config_dir,
                                  std::string mesh) {
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) co_return paths.error();
  const std::string local_id = local_peer_id_or_fallback(config_dir);
  auto probe = peer_services().probe_lan_peers(config_dir, mesh);
  co_await std::move(probe);
  // Read only after the probe has finished, because the probe refreshes this file; loading it
  // earlier would miss those changes.
  auto file = peers_file_for_mesh(config_dir, mesh);
  if (!file) co_return file.error();
  auto reg = load_peer_registry(*file);
  if (!reg) co_return reg.error();

  const std::string wanted = selector ? std::string(trim(*selector)) : std::string();
  std::vector<rt::Task<SyncRow>> tasks;
  std::string unpinned;
  for (const auto& [key, p] : reg->peers) {
    if (!p.is_trusted || is_blank(p.host)) continue;
    // Matches the registry key or the host, ignoring case, so one selector can pick several peers
    // that share a host.
    if (selector && !eq_ignore_ascii_case(key, wanted) && !eq_ignore_ascii_case(p.host, wanted)) continue;
    auto pin = tls::pin_for(p);
    if (!pin) {
      unpinned += fmt::format("⚠️  Peer '{}' was paired by an earlier build and must pair again before it syncs.\n",
                              sanitize_for_terminal(p.peer_id));
      continue;
    }
    // The row is named by the registry key, the same value the selector is compared with.
    tasks.push_back(sync_one_peer(key, p.host, p.port, std::move(*pin), mesh, *paths, local_id));
  }
  if (!unpinned.empty()) peer_output::to_stderr(unpinned);
  if (!selector || eq_ignore_ascii_case(*selector, "bt") || eq_ignore_ascii_case(*selector, "bluetooth"))
    tasks.push_back(bluetooth_task(mesh));

  // A task that throws leaves no row at all, so it counts neither as answered nor as silent.
  auto finished = co_await gather_in_completion_order(std::move(tasks));
  std::vector<SyncRow> rows;
  uint64_t total_clips = 0, total_peers = 0;
  std::string refused;
  size_t answered = 0;
  for (auto& row : finished) {
    if (!row.wrong_key.empty())
      refused += fmt::format("⚠️  {}: nothing was exchanged with it.\n", sanitize_for_terminal(row.wrong_key));
    // Dropped before the counting, since this row claims to have answered. With two silent peers
    // and no Bluetooth clips, rows is 2 and answered 0, a failure; keeping it would make 3 and 1,
    // which reads as partial.
    if (row.peer_id == kBluetoothId && row.clips == 0 && row.peers == 0) continue;
    total_clips += row.clips;
    total_peers += row.peers;
    answered += row.answered ? 1 : 0;
    rows.push_back(std::move(row));
  }
  // A mesh whose every peer was silent was not synchronized: that is a
  // failure, never a success line with zeros.
  const bool none_answered = !rows.empty() && answered == 0;
  const Error silent(fmt::format("No peer of mesh '{}' answered; nothing was synchronized.",
                                 sanitize_for_terminal(mesh)));

  if (!refused.empty()) peer_output::to_stderr(refused);
  if (json) {
    json::Json peers = json::Json::array();
    for (const auto& r : rows) {
      json::Json o = json::Json::object();
      o["answered"] = r.answered;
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
    // Three rows with two answered give "partial", and three with none give "failed". With no rows
    // at all, 0 < 0 is false and the status is "success".
    o["status"] = none_answered ? "failed" : answered < rows.size() ? "partial" : "success";
    o["total_synced_clips"] = total_clips;
    o["total_synced_peers"] = total_peers;
    // Only the JSON goes to standard output; warnings went to standard error, so the output stays
    // parseable. The document is printed even when no peer answered, before the error is returned.
    Status printed = peer_output::to_stdout(json::pretty(o) + "\n");
    if (!printed) co_return printed;
    if (none_answered) co_return silent;
    co_return Status{};
  }
  for (const auto& r : rows)
    // A peer whose address answered with another key is named above.
    if (!r.answered && r.wrong_key.empty())
      peer_output::to_stderr(fmt::format("⚠️  Peer '{}' ({}:{}) did not answer.\n", sanitize_for_terminal(r.peer_id),
                                         sanitize_for_terminal(r.host), r.port));
  if (none_answered) co_return silent;
  // Rows here include at least one that answered, as the all-silent case has returned. The line
  // also appears after a partial sync, and counts only the nodes that answered.
  if (!rows.empty())
    peer_output::to_stderr(fmt::format("✓ Synchronized mesh '{}': +{} clips, +{} peers across {} peer node(s).\n",
                             sanitize_for_terminal(mesh), total_clips, total_peers, answered));
  else
    peer_output::to_stderr(fmt::format("No trusted peers available to synchronize on mesh '{}'.\n", sanitize_for_terminal(mesh)));
  co_return Status{};
}

// Two meshes with three ids each make six tasks, all started together. A removal that throws does
// not stop the others and is not reported; an empty list returns at once.
rt::Task<void> join_peer_request_tasks(std::vector<std::pair<std::string, std::vector<std::string>>> removals) {
  std::vector<rt::Task<void>> tasks;
  for (auto& [mesh, ids] : removals)
    for (auto& id : ids) tasks.push_back(fan_out_one(id, mesh));
  co_await gather_all(std::move(tasks));
}

}  // namespace qf
