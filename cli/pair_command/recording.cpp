// What the joining side of `pair` writes about the host: one peers entry,
// pinned to the certificate fingerprint the host sealed in the exchange.
#include <fmt/format.h>

#include "cli/pair_command/pair_command.hpp"
#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"

namespace qf {

namespace {

// The address paired with fills both the host and port to reach and the verified pair, as the
// exchange has just succeeded there.
PeerEntry paired_host_entry(const pairing::PairingOutcome& got) {
  PeerEntry peer;
  peer.peer_id = got.host_node_id;
  peer.host = got.host;
  peer.port = got.port;
  // Nothing of the PIN is kept: the host is known by its certificate.
  peer.cert_fingerprint = got.host_fingerprint;
  peer.is_trusted = true;
  // A clock set before 1970 gives 0 instead of a negative time.
  peer.paired_at_ms = std::max<int64_t>(now_ms(), 0);
  // A host that sent no platform, or only blanks, gets one derived from its node id.
  peer.platform = is_blank(got.platform) ? normalize_platform(got.host_node_id) : got.platform;
  peer.version = got.version;
  peer.verified_host = got.host;
  peer.verified_port = got.port;
  return peer;
}

// Shared by the early check and the one under the lock, so both refuse in the same words. The
// command names the mesh only when it is not "default": for id desk on mesh work it reads
// "quillfern revoke desk --mesh work".
Error pinned_elsewhere(const pairing::PairingOutcome& got, std::string_view mesh) {
  std::string revoke = fmt::format("quillfern revoke {}", got.host_node_id);
  if (mesh != "default") revoke += fmt::format(" --mesh {}", mesh);
  return Error(fmt::format("'{}' is already paired on mesh '{}' under another key, and the pairing host at {} "
                           "presented a different one; if that device was reset or replaced, revoke it first: {}",
                           sanitize_for_terminal(got.host_node_id), sanitize_for_terminal(mesh),
                           sanitize_for_terminal(got.host), sanitize_for_terminal(revoke)));
}

}  // namespace

Status check_paired_host(const std::filesystem::path& config_dir, std::string_view mesh,
                         const pairing::PairingOutcome& got) {
  auto reg = read_peer_registry_for_mesh(config_dir, mesh);
  // A registry that cannot be read does not refuse here; record_paired_host makes the same test on
  // the registry it is about to change.
  if (reg && entry_pinned_elsewhere(*reg, got.host_node_id, got.host_fingerprint)) return pinned_elsewhere(got, mesh);
  return {};
}

Status record_paired_host(const std::filesystem::path& config_dir, std::string_view mesh,
                          const pairing::PairingOutcome& got) {
  const PeerEntry peer = paired_host_entry(got);
  return update_peer_registry_for_mesh(config_dir, mesh, [&](PeerRegistry& reg) -> Status {
    // Must come before the changes below. The key adoption is awaited between the early check and
    // this point, so the file may have gained another pin meanwhile.
    if (entry_pinned_elsewhere(reg, peer.peer_id, peer.cert_fingerprint)) return pinned_elsewhere(got, mesh);
    // Pairing again lifts an earlier revocation of this id; otherwise it would be listed as
    // revoked and trusted at once.
    reg.revoked.erase(peer.peer_id);
    merge_peer_entry(reg, peer);
    return {};
  });
}

}  // namespace qf
