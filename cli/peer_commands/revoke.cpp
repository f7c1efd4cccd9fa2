// `revoke`: peers out of the mesh's registry, the removed ones told to
// forget this device, the mesh key rotated (the vault re-sealed through the
// vault's crash-safe rotation, the old key kept in the keyring), and the
// remaining peers told who left and handed the new key.
//
// Every notice goes over TLS to the certificate pinned for the peer, at its
// address and then at the one it was verified at: whoever else holds such an
// address gets a failed handshake and no key. A peer without a pinned
// certificate (paired by an earlier build) is told nothing, and the command
// says so. The rekey notice is sent, never logged or printed, and wiped after.
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <chrono>

#include "cli/peer_commands/output.hpp"
#include "cli/peer_commands/peer_commands.hpp"
#include "cli/peer_commands/peer_services.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/base/clock.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/device_name.hpp"
#include "core/config/peer_revocation.hpp"
#include "core/config/preferences.hpp"
#include "core/peer_tls/certificate.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/rotation.hpp"

namespace qf {

namespace {

// A removed peer is told best effort: an offline one must not hold the
// command up. What the remaining peers are told (who left, the new key)
// keeps them in the mesh, so each notice gets time for a connection and TLS
// handshake on a busy machine, and a peer that did not take one is said.
constexpr auto kNoticeLimit = std::chrono::seconds(1);
constexpr auto kRemainingLimit = std::chrono::seconds(5);

void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

std::string hex_of(const uint8_t* bytes, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// One notice, awaited for at most `limit`: whether the peer took it, or
// nothing when it did not answer in time.
rt::Task<std::optional<bool>> send_notice(const sync::PeerRoute& to, const std::string& id, const std::string& mesh,
                                          const std::string& local_id, std::chrono::seconds limit = kNoticeLimit) {
  auto request = peer_services().notify_peer_of_update(to, id, mesh, local_id,
                                                       static_cast<uint64_t>(std::max<int64_t>(now_ms(), 0)));
  co_return co_await rt::with_timeout(std::move(request), limit);
}

std::string local_peer_id_or_fallback(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "config.json";
  auto prefs = load_preferences_file(path);
  if (!prefs) return "node-local";
  return ensure_local_peer_id(*prefs, path);
}

// Peers listed by the number that `revoke N` takes.
void print_usage_listing(const PeerRegistry& reg, const std::string& mesh) {
  std::vector<const PeerEntry*> order;
  for (const auto& [key, p] : reg.peers) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](const PeerEntry* a, const PeerEntry* b) { return compare_peer_ids(a->peer_id, b->peer_id); });
  std::string text =
      fmt::format("Error: Specify a peer to revoke or pass --all to revoke all peers on mesh '{}'.\n",
                  sanitize_for_terminal(mesh));
  text += "Currently paired peers:\n";
  for (size_t i = 0; i < order.size(); ++i)
    text += fmt::format("  {}. {} ({}:{})\n", i + 1, sanitize_for_terminal(order[i]->peer_id),
                        sanitize_for_terminal(order[i]->host), order[i]->port);
  peer_output::to_stderr(text);
}

}  // namespace

rt::Task<Status> run_peers_command(std::optional<std::string> selector, bool all, std::filesystem::path config_dir,
                                   std::string mesh) {
  auto found_path = peers_file_for_mesh(config_dir, mesh);
  if (!found_path) co_return found_path.error();
  const std::filesystem::path registry_path = *found_path;
  auto loaded = load_peer_registry(registry_path);
  if (!loaded) co_return loaded.error();
  const PeerRegistry& reg = *loaded;
  const std::string shown_mesh = sanitize_for_terminal(mesh);
  if (reg.peers.empty()) {
    peer_output::to_stderr(fmt::format("! No paired peers exist on mesh '{}'.\n", shown_mesh));
    co_return Status{};
  }
  const std::string wanted = selector ? std::string(trim(*selector)) : std::string();
  if (!all && wanted.empty()) {
    print_usage_listing(reg, mesh);
    exit_process_now(1);
  }

  // The removal happens on the file as it is under its lock.
  std::vector<PeerEntry> removed;
  bool not_found = false;
  Status saved = update_peer_registry(registry_path, [&](PeerRegistry& r) -> Status {
    removed.clear();
    if (all) {
      for (auto& [key, p] : r.peers) removed.push_back(p);
      r.peers.clear();
      return {};
    }
    auto picked = revoke_peer_in_registry(r, wanted);
    if (!picked) {
      not_found = true;
      return Error("not found");
    }
    removed.push_back(std::move(*picked));
    return {};
  });
  if (not_found) {
    peer_output::to_stderr(fmt::format("Error: Peer '{}' not found in mesh '{}'.\n", sanitize_for_terminal(*selector), shown_mesh));
    exit_process_now(1);
  }
  if (!saved) co_return saved;
  if (removed.empty()) {
    peer_output::to_stderr(fmt::format("! No paired peers exist on mesh '{}'.\n", shown_mesh));
    co_return Status{};
  }

  const std::string local_id = local_peer_id_or_fallback(config_dir);
  for (const auto& p : removed) {
    auto to = sync::route_to_peer(p);
    if (!to) continue;
    std::string id = fmt::format("__control__:unpair:{}@{}", local_id, mesh);
    co_await send_notice(*to, id, mesh, local_id);
  }

  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) co_return paths.error();
  vault::Key32 new_key;
  random_bytes(new_key.data(), 32);
  auto rotated = vault::rotate_vault_key(*paths, new_key);
  if (!rotated) co_return rotated.error();

  std::string key_hex = hex_of(new_key.data(), 32);
  PeerRegistry now = load_peer_registry(registry_path).value_or(PeerRegistry{});
  std::string unkeyed;
  for (const auto& [key, p] : now.peers) {
    if (p.is_trusted && !tls::is_pinned_fingerprint(p.cert_fingerprint))
      unkeyed += fmt::format("⚠️  Peer '{}' was not given the new key of mesh '{}': it was paired by an earlier "
                             "build and must pair again.\n",
                             sanitize_for_terminal(p.peer_id), sanitize_for_terminal(mesh));
    auto to = sync::route_to_peer(p);
    if (!to) continue;
    // Who left, then the new key. A peer that let a notice run out of time
    // is not waited on again (one that answered, even "nothing to remove",
    // is there).
    bool answering = true;
    for (const auto& gone : removed) {
      std::string id = fmt::format("__control__:unpair:{}@{}", gone.peer_id, mesh);
      if (answering) answering = (co_await send_notice(*to, id, mesh, local_id, kRemainingLimit)).has_value();
    }
    std::string rekey = fmt::format("__control__:rekey:{}@{}", key_hex, mesh);
    bool taken = false;
    if (answering) taken = (co_await send_notice(*to, rekey, mesh, local_id, kRemainingLimit)).value_or(false);
    wipe(rekey);
    if (!taken)
      unkeyed += fmt::format("⚠️  Peer '{}' did not take the new key of mesh '{}' (no answer from its pinned "
                             "certificate within {} s): it cannot open clips sealed from now on until it is paired "
                             "again.\n",
                             sanitize_for_terminal(p.peer_id), sanitize_for_terminal(mesh), kRemainingLimit.count());
  }
  wipe(key_hex);

  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, new_key.data(), 32);
  const std::string fingerprint = hex_of(digest, sizeof digest).substr(0, 12);
  std::string text;
  for (const auto& p : removed)
    text += fmt::format("✓ Revoked mesh access for peer '{}' ({}:{}) on mesh '{}'.\n", sanitize_for_terminal(p.peer_id),
                        sanitize_for_terminal(p.host), p.port, shown_mesh);
  text += fmt::format(
      "✓ Rotated 256-bit ChaCha20-Poly1305 key ({}...) and re-encrypted local vault clips for mesh '{}'.\n", fingerprint,
      shown_mesh);
  text += unkeyed;
  peer_output::to_stderr(text);
  co_return Status{};
}

}  // namespace qf
