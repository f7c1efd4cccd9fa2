#include <fmt/format.h>

#include "cli/clip_commands/commands.hpp"
#include "cli/clip_seams/clip_seams.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "cli/clip_commands/status_json.hpp"
#include "cli/clip_commands/terminal_io.hpp"
#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/qr/qr.hpp"
#include "core/config/device_name.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_revocation.hpp"
#include "core/config/preferences.hpp"
#include "core/config/transfer_state.hpp"
#include "core/ipc/client.hpp"
#include "core/ipc/daemon_control.hpp"
#include "core/net/local_ip.hpp"
#include "core/vault/index.hpp"
#include "core/vault/index_snapshot.hpp"
#include "core/vault/layout.hpp"

namespace qf {

namespace {

// The engine named while no daemon answers: the command reads the vault itself.
constexpr const char* kBuiltInEngine = "direct-vault";

// How long the first status waits for the daemon it started: a daemon is
// up in well under a second on an idle machine.
constexpr auto kStartedDaemonWait = std::chrono::seconds(3);

struct DaemonView {
  bool online = false;
  // This run started a daemon that did not answer within the wait.
  bool starting = false;
  std::string engine = kBuiltInEngine;
  std::optional<std::string> node_id;
};

rt::Task<DaemonView> ask_daemon() {
  DaemonView view;
  // Started here: shown as it is once it answers, not as "offline" while it
  // comes up. (A private configuration starts none: no ping first either.)
  if (!env_is_set("QUILLFERN_CONFIG_DIR") && !env_is_set("QUILLFERN_IPC_SOCKET") &&
      co_await ipc::ensure_daemon_running() == ipc::DaemonStart::kStarted)
    view.starting = !co_await ipc::wait_for_daemon(kStartedDaemonWait);
  auto answer = co_await ipc::send_ipc_request(ipc::IpcRequest{ipc::req::Status{}});
  if (answer) {
    if (auto* st = std::get_if<ipc::resp::Status>(&*answer)) {
      view.online = true;
      view.starting = false;
      view.engine = st->engine;
      if (!is_generic_host_name(st->node_id)) view.node_id = st->node_id;
    }
  }
  co_return view;
}

}  // namespace

rt::Task<Status> run_status_command(cli::Status opts, RunContext ctx) {
  if (opts.cancel) {
    auto cancelled = cancel_all_transfers(ctx.config_dir);
    if (!opts.json) {
      write_stderr(fmt::format(
          "[QuillFern] Cancelled {}: active transfer(s) and cleaned up partial staging files.\n",
          cancelled ? *cancelled : 0));
      co_return Status{};
    }
  }

  auto paths = vault::prepare_vault_paths(ctx.mesh);
  if (!paths) co_return std::move(paths).error();
  // Counts only: the snapshot has them without a record being built.
  auto snapshot = vault::load_vault_index_snapshot(*paths);
  const size_t clip_count = snapshot ? (*snapshot)->clip_count() : 0;
  const size_t pinned = snapshot ? (*snapshot)->pinned_count() : 0;

  const auto prefs_path = join(ctx.config_dir, "config.json");
  AppPreferences prefs = load_preferences_file(prefs_path).value_or(default_app_preferences());
  std::string peer_id = ensure_local_peer_id(prefs, prefs_path);

  DaemonView daemon = co_await ask_daemon();
  if (daemon.node_id) peer_id = *daemon.node_id;

  PeerRegistry registry = load_peer_registry_for_mesh(ctx.config_dir, ctx.mesh).value_or(PeerRegistry{});
  const size_t known_peers = active_peer_list(registry, peer_id).size();
  const std::string local_ip = detect_local_ip();

  const uint64_t ttl_ms = pairing_timeout_ms(ctx.config_dir);
  const uint64_t timeout_mins = std::clamp<uint64_t>(ttl_ms / 60000, 1, 99);
  auto pin_result = opts.new_pin ? create_pairing_pin(ctx.mesh)
                                 : start_pairing_session(ctx.mesh, static_cast<int64_t>(ttl_ms));
  const std::string pin = pin_result ? *pin_result : std::string();
  uint64_t remaining = timeout_mins * 60;
  if (auto state = load_pairing_state(static_cast<int64_t>(ttl_ms))) {
    remaining = pairing_seconds_left(state->created_at_ms, static_cast<int64_t>(ttl_ms));
  }
  const std::string page_url = fmt::format("http://{}:5288/ui?mesh={}&pin={}", local_ip, ctx.mesh, pin);
  const std::string pairing_uri =
      fmt::format("quillfern://pair?mesh={}&peer={}&pin={}&addr=http://{}:5288", ctx.mesh, peer_id, pin, local_ip);
  const std::string qr_svg = render_qr_svg(page_url).value_or(std::string());
  const auto transfers = load_active_transfers(ctx.config_dir);
  const std::string vault_dir = utf8_lossy(paths->base_dir.string());

  if (opts.json) {
    json::Json o = json::Json::object();
    o["active_transfers"] = transfers_to_json_values(transfers);
    o["engine"] = daemon.engine;
    o["known_peers"] = known_peers;
    o["mesh"] = ctx.mesh;
    // The transport is plain HTTP/2; what protects clips is the mesh key.
    o["mesh_security"] = "ChaCha20Poly1305";
    o["node_id"] = peer_id;
    o["pairing_pin"] = pin;
    o["pairing_qr_svg"] = qr_svg;
    o["pairing_remaining_secs"] = remaining;
    o["pairing_timeout_mins"] = timeout_mins;
    o["pairing_ttl_ms"] = ttl_ms;
    o["pairing_uri"] = page_url;
    o["pairing_url"] = page_url;
    o["peer_id"] = peer_id;
    o["protocol_uri"] = pairing_uri;
    o["status"] = daemon.online ? "online" : daemon.starting ? "starting" : "offline_vault";
    o["vault_clips"] = clip_count;
    o["vault_path"] = vault_dir;
    o["vault_pinned"] = pinned;
    co_return write_stdout(json::pretty(o) + "\n");
  }

  // The daemon's answer, transfer-state.json and the names in them come from
  // outside this process: shown, never obeyed by the terminal.
  const auto shown = [](std::string_view s) { return sanitize_for_terminal(s); };
  std::string out = "QuillFern Peer Status:\n";
  out += fmt::format("  Active Mesh:      {}\n", shown(ctx.mesh));
  out += fmt::format("  Peer ID:          {}\n", shown(peer_id));
  if (daemon.online) {
    out += fmt::format("  Engine Status:    Active ({})\n", shown(daemon.engine));
  } else if (daemon.starting) {
    out += "  Engine Status:    Starting (the daemon was just started; not answering yet)\n";
  } else {
    out += "  Engine Status:    Direct Encrypted Vault (daemon offline)\n";
  }
  out += "  Mesh Security:    ChaCha20-Poly1305 (mesh key)\n";
  out += fmt::format("  Known Mesh Peers: {}\n", known_peers);
  out += fmt::format("  Stored Clips:     {} total ({} pinned)\n", clip_count, pinned);
  out += fmt::format("  Vault Directory:  {}\n", shown(paths->base_dir.native()));
  if (!transfers.empty()) {
    out += fmt::format("  Active Transfers: {}\n", transfers.size());
    for (const auto& t : transfers) out += fmt::format("    - {}\n", shown(format_transfer_line(t)));
  }
  co_return write_stdout(out);
}

}  // namespace qf
