// The joining side of `pair`: find the host (the given one, LAN discovery,
// then a sweep of the local /24 networks), run the exchange, and record the
// one outcome: mesh, key (through the vault's crash-safe rotation), trusted
// peer pinned to its certificate, first sync.
#include <fmt/format.h>
#include <sodium.h>

#include <set>

#include "cli/peer_commands/output.hpp"
#include "cli/pair_command/host_side.hpp"
#include "cli/peer_commands/peer_services.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_names.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/device_name.hpp"
#include "core/config/preferences.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/ipc/client.hpp"
#include "core/ipc/daemon_control.hpp"
#include "core/net/local_ip.hpp"
#include "core/pairing/pairing.hpp"
#include "core/peer_tls/connect.hpp"
#include "core/peer_tls/pin.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/rotation.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/round.hpp"

namespace qf {

namespace {

using pairing::PairingOutcome;

void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// Two devices with one id never sync: the pairing stops before anything
// is written on either side.
Error own_id_error(std::string_view host, std::string_view local_id) {
  return Error(fmt::format("The pairing host at {} has this device's own node id '{}'; give one of the two devices "
                           "another id (local_peer_id in config.json) and pair again",
                           sanitize_for_terminal(host), sanitize_for_terminal(local_id)));
}

// The host proved the PIN and still stopped: its reason, as it gave it.
Error host_refusal_error(const pairing::HostRefusal& r) {
  return Error(fmt::format("Pairing with '{}' at {} failed: {}", sanitize_for_terminal(r.host_node_id),
                           sanitize_for_terminal(r.host), sanitize_for_terminal(r.reason)));
}

Error invalid_mesh(std::string_view name) {
  return Error(fmt::format("Invalid mesh name '{}'", sanitize_for_terminal(name)));
}

// The host's key text as a key: 64 hex digits after trimming, else nothing.
std::optional<vault::Key32> key_from_hex(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() != 64) return std::nullopt;
  vault::Key32 key;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(key.data(), 32, t.data(), t.size(), nullptr, &len, &end) != 0 || len != 32 ||
      end != t.data() + t.size())
    return std::nullopt;
  return key;
}

rt::Task<pairing::PairingResult> find_host(const PairArgument& arg, const std::string& local_id,
                                           const std::string& fingerprint, uint16_t port) {
  auto port_of = peer_services().dashboard_port;
  // Named: GCC 12 destroys a closure built inside co_await twice (and with
  // it the copy of the std::function it holds).
  auto read_service_port = [port_of, port] { return port_of(port); };
  const uint16_t service_port = co_await rt::run_blocking(std::move(read_service_port));
  auto candidate_for = [local_id, fingerprint, service_port, mesh = arg.mesh, explicit_mesh = arg.mesh_explicit](
                           const std::string& host) {
    return pairing::Candidate{
        local_id, pairing_friendly_name(local_id, detect_local_ip(host), service_port, mesh, explicit_mesh),
        fingerprint};
  };
  const std::string host = arg.host ? std::string(trim(*arg.host)) : std::string();
  if (!host.empty() && host != "127.0.0.1") {
    pairing::Candidate self = candidate_for(host);
    co_return co_await pairing::run_pairing_client(host, std::move(self), arg.pin, port);
  }
  auto lookup = peer_services().local_addresses;
  auto read_own = [lookup] { return lookup(); };
  std::vector<std::string> own = co_await rt::run_blocking(std::move(read_own));
  std::vector<PairCandidate> candidates = co_await discover_pairing_candidates(local_id, own, port);
  // The first candidate that accepts ends the search: one outcome only.
  // Each host is asked once per run: a typo costs the real host one of the
  // PIN's attempts, not one for discovery and another for the sweep.
  pairing::PairingResult found;
  std::set<std::string> asked;
  for (const auto& c : candidates) {
    if (!asked.insert(ascii_lower(c.address)).second) continue;
    pairing::Candidate self = candidate_for(c.address);
    auto got = co_await pairing::run_pairing_client(c.address, std::move(self), arg.pin, c.port);
    // A host that proved the PIN is the one it belongs to: its answer stands.
    if (got.outcome || got.refusal) co_return got;
    if (got.own_id_host && !found.own_id_host) found.own_id_host = std::move(got.own_id_host);
  }
  std::vector<std::string> sweep;
  for (auto& address : subnet_sweep_addresses(own))
    if (!asked.count(ascii_lower(address))) sweep.push_back(std::move(address));
  const uint32_t pin = arg.pin;
  pairing::SweepAttempt attempt = [candidate_for, pin, port](std::string address) {
    pairing::Candidate self = candidate_for(address);
    return pairing::pair_with_candidate(std::move(address), std::move(self), pin, port);
  };
  auto swept = co_await pairing::first_acceptance(std::move(sweep), std::move(attempt));
  if (swept.outcome || swept.refusal || !found.own_id_host) co_return swept;
  co_return found;
}

// Adopts the host's key: the vault is re-sealed under it (the previous key
// kept in the keyring), and the mesh's other peers are handed it.
rt::Task<Status> adopt_mesh_key(const vault::VaultPaths& paths, const std::string& mesh, std::string key_text,
                                const std::string& host_node_id) {
  auto key = key_from_hex(key_text);
  if (!key) {
    wipe(key_text);
    co_return Status{};
  }
  auto rotated = vault::rotate_vault_key(paths, *key);
  if (!rotated) {
    wipe(key_text);
    co_return rotated.error();
  }
  std::string rekey = fmt::format("__control__:rekey:{}@{}", key_text, mesh);
  wipe(key_text);
  (void)co_await sync::fan_out_to_trusted_peers(rekey, mesh);
  wipe(rekey);
  peer_output::to_stderr(fmt::format("✓ Synchronized 256-bit ChaCha20-Poly1305 mesh encryption key with '{}' on mesh '{}'.\n",
                           sanitize_for_terminal(host_node_id), sanitize_for_terminal(mesh)));
  co_return Status{};
}

rt::Task<Result<std::string>> record_outcome(PairingOutcome& got, const PairArgument& arg, const RunContext& ctx,
                                             const std::string& local_id, bool json_output) {
  if (same_node_id(got.host_node_id, local_id)) co_return own_id_error(got.host, local_id);
  if (got.mesh && !validate_mesh_name_component(*got.mesh).ok()) co_return invalid_mesh(*got.mesh);
  const std::string mesh = got.mesh && !arg.mesh_explicit ? *got.mesh : arg.mesh;
  if (!validate_mesh_name_component(mesh).ok()) co_return invalid_mesh(mesh);
  // Before the mesh, the key or the entry is written: a host whose id this
  // mesh pins to another certificate changes nothing here.
  if (Status unpinned = check_paired_host(ctx.config_dir, mesh, got); !unpinned) co_return unpinned.error();

  (void)update_mesh_registry(mesh_registry_path(ctx.config_dir), [&mesh](MeshRegistry& reg) -> Status {
    if (!find_mesh_by_name(reg.meshes, mesh)) {
      auto created = create_mesh(reg, mesh);
      if (!created) return created.error();
    }
    return set_active_mesh(reg, mesh);
  });
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) co_return paths.error();

  if (got.mesh_key_hex) {
    std::string key_text = std::move(*got.mesh_key_hex);
    got.mesh_key_hex.reset();
    Status adopted = co_await adopt_mesh_key(*paths, mesh, std::move(key_text), got.host_node_id);
    if (!adopted) co_return adopted.error();
  }

  Status saved = record_paired_host(ctx.config_dir, mesh, got);
  if (!saved) co_return saved.error();

  const std::string id = sanitize_for_terminal(got.host_node_id);
  const std::string shown_mesh = sanitize_for_terminal(mesh);
  if (!json_output)
    peer_output::to_stderr(fmt::format("✓ Discovered & paired with LAN peer '{}' ({}:{}) on mesh '{}' using PIN {}.\n", id,
                             sanitize_for_terminal(got.host), got.port, shown_mesh, arg.pin_text));
  // The first round, over TLS to the certificate the pairing pinned.
  sync::RoundCounts counts;
  tls::PeerPin pin{got.host_node_id, got.host_fingerprint};
  counts = co_await sync::sync_with_peers(*paths, got.host, got.port, std::move(pin), mesh, local_id, 3000);
  if (!json_output) {
    if (counts.peer_changes > 0)
      peer_output::to_stderr(fmt::format("✓ Synchronized {} mesh peers from '{}' on mesh '{}'.\n", counts.peer_changes, id,
                               shown_mesh));
    if (counts.received > 0)
      peer_output::to_stderr(fmt::format("✓ Synchronized {} clipboard history items from '{}' on mesh '{}'.\n",
                               counts.received, id, shown_mesh));
  }
  co_return mesh;
}

}  // namespace

rt::Task<Status> run_pair_client_side(const cli::Pair& cmd, const RunContext& ctx, const std::string& local_id) {
  auto arg = parse_pair_argument(cmd.pin.value_or(""), cmd.host, ctx.mesh, ctx.mesh_option.has_value());
  if (!arg) {
    peer_output::to_stderr("Error: Pairing PIN must be a 6-digit number (e.g. 398757) or a valid pairing URL.\n");
    exit_process_now(1);
  }
  if (!validate_mesh_name_component(arg->mesh).ok()) co_return invalid_mesh(arg->mesh);
  const uint16_t port = cmd.port;
  // The certificate the host pins for this device (made now when missing).
  auto contexts = co_await tls::local_tls_contexts_async();
  if (!contexts) co_return std::move(contexts).error();
  const std::string fingerprint = (*contexts)->own_fingerprint();

  auto found = co_await find_host(*arg, local_id, fingerprint, port);
  if (!found.outcome && found.refusal) co_return host_refusal_error(*found.refusal);
  if (!found.outcome && found.own_id_host)
    co_return own_id_error(*found.own_id_host, local_id);
  auto& got = found.outcome;
  if (!got) {
    if (cmd.json) {
      json::Json o = json::Json::object();
      o["error"] = "No QuillFern peer on the network accepted the pairing PIN.";
      o["mesh"] = arg->mesh;
      o["pin"] = arg->pin_text;
      o["status"] = "error";
      (void)peer_output::to_stdout(json::pretty(o) + "\n");
    } else {
      peer_output::to_stderr(fmt::format("✗ No QuillFern peer on the network accepted pairing PIN {} (port {}).\n",
                               arg->pin_text, port));
      peer_output::to_stderr(
          "Ensure the remote daemon/tray is running and you entered the active 6-digit PIN from 'quillfern pair'.\n");
    }
    exit_process_now(1);
  }

  auto mesh = co_await record_outcome(*got, *arg, ctx, local_id, cmd.json);
  if (got->mesh_key_hex) wipe(*got->mesh_key_hex);
  if (!mesh) co_return mesh.error();

  ipc::IpcRequest request = ipc::req::Pair{arg->pin_text};
  (void)co_await ipc::send_ipc_request(request);
  co_await ipc::ensure_daemon_running();
  if (cmd.json) {
    json::Json o = json::Json::object();
    o["mesh"] = *mesh;
    o["peer_id"] = got->host_node_id;
    o["pin"] = arg->pin_text;
    o["status"] = "success";
    Status written = peer_output::to_stdout(json::pretty(o) + "\n");
    if (!written) co_return written;
  }
  auto peers_file = peers_file_for_mesh(ctx.config_dir, *mesh);
  std::string saved_to = peers_file ? peers_file->string() : std::string();
  co_return peer_output::to_stdout(fmt::format(
      "Peer trust established (PIN pairing, pinned certificate, shared mesh key). Saved to {}\n", saved_to));
}

rt::Task<Status> run_pair_command(const cli::Pair& cmd, const RunContext& ctx) {
  const auto prefs_path = ctx.config_dir / "config.json";
  AppPreferences prefs = load_preferences_file(prefs_path).value_or(default_app_preferences());
  std::string local_id = ensure_local_peer_id(prefs, prefs_path);
  if (!cmd.pin) co_return run_pair_host_side(cmd, ctx, local_id);
  co_return co_await run_pair_client_side(cmd, ctx, local_id);
}

}  // namespace qf
