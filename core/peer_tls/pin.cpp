/*
 * Turns a registry entry into a client's pin, or nothing when its fingerprint is unusable.
 */
#include "core/peer_tls/pin.hpp"

#include "core/peer_tls/certificate.hpp"

namespace qf::tls {

std::optional<PeerPin> pin_for(const PeerEntry& entry) {
  if (!is_pinned_fingerprint(entry.cert_fingerprint)) return std::nullopt;
  return PeerPin{entry.peer_id, entry.cert_fingerprint};
}

}  // namespace qf::tls
