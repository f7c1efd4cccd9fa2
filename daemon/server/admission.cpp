// The first look at every ClipboardMesh call, before any of its body is
// read: who it comes from. Peers prove themselves by the certificate their
// TLS connection presented, which some mesh must have pinned for the id the
// call names; this node's own user on loopback needs no entry. Everyone else
// — plain HTTP/2, a certificate nobody pinned, a revoked or untrusted entry —
// gets pairing and nothing more, so a stranger's body is never buffered.
#include "core/config/paths.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/request_context.hpp"

namespace qf::server {

namespace {

// The requests of every method but AnnounceClip are a few hundred bytes.
constexpr size_t kSmallRequestLimit = 64 * 1024;

}  // namespace

std::optional<tls::VerifiedCaller> resolve_call_caller(const std::filesystem::path& config_dir,
                                                       const rpc::CallHead& head) {
  tls::CallerProof proof;
  proof.fingerprint = head.connection.peer_certificate;
  // Plain HTTP/2 is for pairing: not even this node's own user is served
  // anything else there.
  if (proof.fingerprint.empty()) return std::nullopt;
  proof.own_user = is_own_loopback_caller(head.connection);
  std::optional<std::string> named;
  if (auto header = read_peer_header(head.metadata, "x-quillfern-node-id")) named = tls::named_node_id(*header);
  return tls::resolve_caller(config_dir, proof, named);
}

rpc::CallAdmission admit_mesh_call(const rpc::CallHead& head) {
  rpc::CallAdmission out;
  const std::string_view path = head.path;
  out.max_message_size = kSmallRequestLimit;
  // Pairing is for callers not trusted yet.
  if (path == rpc::kInitiatePairingPath || path == rpc::kConfirmPairingPath) return out;
  // Which mesh a call is for is in its body: trust on any mesh lets it on to
  // the handler, which decides for that mesh with the caller resolved here.
  out.caller = resolve_call_caller(resolve_config_dir(), head);
  if (!out.caller) {
    out.refusal = rpc::RpcStatus{rpc::StatusCode::PermissionDenied, std::string(kUntrustedPeer), {}};
    return out;
  }
  if (path == rpc::kAnnounceClipPath) out.max_message_size.reset();
  return out;
}

}  // namespace qf::server
