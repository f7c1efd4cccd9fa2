#pragma once
// Who a call between peers comes from: the one place where a connection's
// proof (the certificate it presented over TLS, or this node's own user on
// loopback) meets what the meshes pinned. Handlers get the resolved caller
// and never judge addresses or headers themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/peer_registry.hpp"

namespace qf::tls {

// What the connection a call came on proved.
struct CallerProof {
  // The fingerprint of the certificate the peer presented over TLS; empty
  // on a plain connection.
  std::string fingerprint;
  // A loopback connection whose calling socket belongs to this node's user.
  bool own_user = false;
};

// The caller as the trust rules resolved it.
struct VerifiedCaller {
  // The canonical id of the entry the call named and the certificate
  // matched; empty for this node's own user.
  std::string peer_id;
  std::string fingerprint;
  bool own_user = false;
};

// The entry of `reg` that stands for `caller`: a trusted, unrevoked entry
// under its id whose pinned fingerprint is its certificate's. Nothing for
// this node's own user, who needs no entry.
const PeerEntry* caller_entry(const PeerRegistry& reg, const VerifiedCaller& caller);
// Whether `reg` (one mesh) serves the caller: its own user, or caller_entry.
bool mesh_trusts_caller(const PeerRegistry& reg, const VerifiedCaller& caller);

// The id a call names in its x-quillfern-node-id header value: the part
// before the first "@", trimmed; nothing when blank.
std::optional<std::string> named_node_id(std::string_view header_value);

// Resolves a call before its body is read: this node's own user, or a
// certificate that some mesh's peers file in `config_dir` pins for a
// trusted, unrevoked entry of the named id. Nothing: answer "Untrusted or
// revoked peer". The peers files are read only when one changed since the
// last call (by inode, size and time).
std::optional<VerifiedCaller> resolve_caller(const std::filesystem::path& config_dir, const CallerProof& proof,
                                             const std::optional<std::string>& named_id);
// The same for a request that names no id (the HTTP/1.1 interface): the
// trusted, unrevoked entry, of any id, whose pin is the certificate.
std::optional<VerifiedCaller> resolve_certificate(const std::filesystem::path& config_dir, const CallerProof& proof);

}  // namespace qf::tls
