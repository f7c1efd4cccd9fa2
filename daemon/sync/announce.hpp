#pragma once
// One clip announced to one peer: the stored address, then the other of the
// two well-known ports, then wherever the LAN discovery probe finds the peer.
// Each attempt is a reachability probe, AnnounceClip, and the HTTP fallback
// POST of the clip as JSON, both over TLS to the certificate pinned for the
// peer (wherever the address came from, only that peer can take the clip).

#include <cstdint>
#include <optional>
#include <string>

#include "core/peer_tls/context.hpp"
#include "core/rpc/messages.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"

namespace qf::sync {

// Everything one per-peer task needs; owned copies.
struct PeerPushRequest {
  std::string peer_id;
  std::string host;
  uint16_t port = 0;
  tls::PeerPin pin;
  std::string own_node_id;
  uint16_t own_port = 5288;
  std::string mesh;
  vault::StoredClipEntry entry;
  std::string ciphertext;  // the payload sent, less its tag
  std::string tag;
  // Sent as it is; when it carries no payload, the ciphertext and tag above
  // are put in at the time of the call.
  rpc::ClipAnnouncement announcement;
};

struct PeerEndpoint {
  std::string host;
  uint16_t port = 0;
  bool operator==(const PeerEndpoint&) const = default;
};

struct PeerPushOutcome {
  std::string peer_id;
  bool delivered = false;
  // Set only when the clip was delivered somewhere other than the stored address.
  std::optional<PeerEndpoint> new_endpoint;
};

struct AttemptResult {
  bool delivered = false;
  bool timed_out = false;  // the reachability probe ran out of time
};

rt::Task<AttemptResult> announce_clip_to_peer(const PeerPushRequest& request, std::string host, uint16_t port);
rt::Task<PeerPushOutcome> push_clip_to_peer(PeerPushRequest request);

// The HTTP fallback body: eleven keys in sorted order, compact.
std::string announce_fallback_body(const PeerPushRequest& request);

}  // namespace qf::sync
