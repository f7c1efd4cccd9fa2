/*
 * Works out who is calling and what a call may teach this node. Header text and socket addresses
 * only serve routing and the stored peer entry; trust rests on the verified caller, checked
 * against the mesh's registry. Refreshing an entry checks no trust itself, so check_caller_trust
 * has to say yes first.
 */
#include "daemon/server/request_context.hpp"

#include "core/base/text.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_trust.hpp"
#include "core/net/own_user.hpp"
#include "daemon/update/version_compare.hpp"

namespace qf::server {

namespace {

// A dual-stack socket reports an IPv4 caller in mapped IPv6 form, whose text would not match the
// same host's dotted address.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::optional<std::string> read_peer_header(const rpc::Metadata& md, std::string_view name) {
  const std::string* v = rpc::find_metadata(md, name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  // A header that is present but blank comes back as an empty string, not as nothing.
  return std::string(trim_space_tab(*v));
}

std::optional<std::string> connection_address(const rpc::ConnectionInfo& conn) {
  if (!conn.remote_address) return std::nullopt;
  return unmapped(conn.remote_address->address()).to_string();
}

std::optional<std::string> resolve_caller_address(const std::optional<std::string>& endpoint,
                                                  const rpc::ConnectionInfo& conn) {
  if (endpoint) {
    // The last colon parts host from port, so a bracketed IPv6 host stays whole; without a colon
    // the endpoint is ignored.
    auto colon = endpoint->rfind(':');
    if (colon != std::string::npos) {
      std::string_view host = trim_space_tab(std::string_view(*endpoint).substr(0, colon));
      // These hosts mean the caller's own machine and would lead back to this one if dialled from
      // here.
      if (!host.empty() && host != "0.0.0.0" && host != "127.0.0.1") return std::string(host);
    }
  }
  return connection_address(conn);
}

bool is_own_loopback_caller(const rpc::ConnectionInfo& conn) {
  if (!conn.remote_address || !conn.local_address) return false;
  return is_own_user_on_loopback(*conn.remote_address, *conn.local_address);
}

TrustDecision check_caller_trust(const std::filesystem::path& config_dir, std::string_view mesh,
                                 const std::optional<tls::VerifiedCaller>& caller) {
  TrustDecision d;
  if (!caller) return d;
  // Read only: a refused caller must leave every file as it was.
  auto loaded = read_peer_registry_for_mesh(config_dir, mesh);
  if (!loaded) return d;
  d.registry = std::move(loaded).value();
  d.trusted = tls::mesh_trusts_caller(*d.registry, *caller);
  // Filled for a refused caller too, as is the registry: only `trusted` carries the verdict.
  d.peer_id = caller->peer_id;
  return d;
}

bool apply_platform_header(PeerEntry& e, std::string_view canonical_id, const std::string& platform) {
  if (platform == e.platform) return false;
  // An id that normalizes to "ios" keeps its platform when the header says "linux-x64", but takes
  // "android".
  std::string marked = normalize_platform(canonical_id);
  if ((marked == "ios" || marked == "android") && !platform.starts_with("android") && !platform.starts_with("ios"))
    return false;
  e.platform = platform;
  return true;
}

bool apply_version_header(PeerEntry& e, const std::string& version) {
  // The stored version goes first: true means it is ahead of the header's, which is then ignored.
  if (version == e.version || update::compare_versions(e.version, version)) return false;
  e.version = version;
  return true;
}

void refresh_calling_peer(const std::filesystem::path& config_dir, std::string_view mesh,
                          const std::optional<std::string>& caller_address, std::optional<uint16_t> port,
                          const CallerHeaders& headers) {
  std::optional<std::string_view> host, id;
  if (caller_address) host = *caller_address;
  if (headers.node_id) id = *headers.node_id;
  // On the file as it is under its lock: a pairing or a round written
  // meanwhile keeps its changes.
  (void)update_peer_registry_for_mesh(config_dir, mesh, [&](PeerRegistry& reg) -> Status {
    bool changed = remember_calling_peer(reg, host, port, id);
    if (headers.node_id && (headers.platform || headers.version)) {
      std::string_view v = *headers.node_id;
      std::string canonical = canonicalize_peer_id(trim_space_tab(v.substr(0, v.find('@'))));
      // Looked up with find, so platform and version never create an entry here.
      if (auto it = reg.peers.find(canonical); it != reg.peers.end()) {
        if (headers.platform) changed |= apply_platform_header(it->second, canonical, *headers.platform);
        if (headers.version) changed |= apply_version_header(it->second, *headers.version);
      }
    }
    // The error makes the update skip its write; the result is discarded above, so no outcome here
    // fails the caller's request.
    if (!changed) return Error("unchanged");  // nothing to write
    return {};
  });
}

}  // namespace qf::server
