#include "daemon/server/request_context.hpp"

#include <unistd.h>

#include <cstring>

#include "core/base/text.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_trust.hpp"
#include "core/net/socket_owner.hpp"
#include "daemon/update/version_compare.hpp"

namespace qf::server {

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

void copy_address(const asio::ip::address& a, bool as_v6, std::array<uint8_t, 16>& out) {
  out.fill(0);
  if (as_v6) {
    auto b = (a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6()).to_bytes();
    std::memcpy(out.data(), b.data(), 16);
  } else {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), 4);
  }
}

bool is_loopback_connection(const rpc::ConnectionInfo& conn) {
  return conn.remote_address && unmapped(conn.remote_address->address()).is_loopback();
}

}  // namespace

std::optional<std::string> read_peer_header(const rpc::Metadata& md, std::string_view name) {
  const std::string* v = rpc::find_metadata(md, name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(trim_space_tab(*v));
}

std::optional<std::string> connection_address(const rpc::ConnectionInfo& conn) {
  if (!conn.remote_address) return std::nullopt;
  return unmapped(conn.remote_address->address()).to_string();
}

std::optional<std::string> resolve_caller_address(const std::optional<std::string>& endpoint,
                                                  const rpc::ConnectionInfo& conn) {
  if (endpoint) {
    auto colon = endpoint->rfind(':');
    if (colon != std::string::npos) {
      std::string_view host = trim_space_tab(std::string_view(*endpoint).substr(0, colon));
      if (!host.empty() && host != "0.0.0.0" && host != "127.0.0.1") return std::string(host);
    }
  }
  return connection_address(conn);
}

bool is_own_loopback_caller(const rpc::ConnectionInfo& conn) {
  if (!is_loopback_connection(conn) || !conn.local_address) return false;
  const auto& peer = *conn.remote_address;
  const auto& local = *conn.local_address;
  TcpEndpointPair ours;
  ours.ipv6 = peer.address().is_v6();
  copy_address(local.address(), ours.ipv6, ours.local_addr);
  ours.local_port = local.port();
  copy_address(peer.address(), ours.ipv6, ours.remote_addr);
  ours.remote_port = peer.port();
  auto uid = accepted_caller_owner_uid(ours);
  return uid && *uid == ::geteuid();
}

bool is_trusted_caller(const PeerRegistry& reg, const std::optional<std::string>& node_id,
                       const rpc::ConnectionInfo& conn) {
  auto addr = connection_address(conn);
  std::optional<std::string_view> id;
  if (node_id) id = *node_id;
  if (is_loopback_connection(conn)) {
    if (is_own_loopback_caller(conn)) return true;
    // Another user of this machine: its id, or a trusted entry at exactly
    // this address, as for any remote caller.
    if (authorize_peer_request(reg, id, std::nullopt)) return true;
    for (const auto& [key, e] : reg.peers)
      if (e.is_trusted && eq_ignore_ascii_case(trim(e.host), *addr)) return true;
    return false;
  }
  std::optional<std::string_view> host;
  if (addr) host = *addr;
  return authorize_peer_request(reg, id, host);
}

TrustDecision check_peer_trust(const std::filesystem::path& config_dir, std::string_view mesh,
                               const std::optional<std::string>& node_id, const rpc::ConnectionInfo& conn) {
  TrustDecision d;
  // Read only: a refused caller must leave every file as it was.
  auto loaded = read_peer_registry_for_mesh(config_dir, mesh);
  if (loaded) d.registry = std::move(loaded).value();
  d.trusted = is_trusted_caller(d.registry ? *d.registry : PeerRegistry{}, node_id, conn);
  return d;
}

bool is_verified_caller(const PeerRegistry& reg, std::string_view peer_id, const rpc::ConnectionInfo& conn) {
  if (is_own_loopback_caller(conn)) return true;
  auto addr = connection_address(conn);
  if (!addr) return false;
  std::string_view p = trim(peer_id.substr(0, peer_id.find('@')));
  if (p.empty()) return false;
  std::string c = canonicalize_peer_id(p);
  for (const auto& key : {std::string(p), c}) {
    auto it = reg.peers.find(key);
    if (it == reg.peers.end() || !it->second.is_trusted || reg.revoked.count(key)) continue;
    std::string_view v = trim(it->second.verified_host);
    if (!v.empty() && eq_ignore_ascii_case(v, *addr)) return true;
  }
  return false;
}

bool apply_platform_header(PeerEntry& e, std::string_view canonical_id, const std::string& platform) {
  if (platform == e.platform) return false;
  std::string marked = normalize_platform(canonical_id);
  if ((marked == "ios" || marked == "android") && !platform.starts_with("android") && !platform.starts_with("ios"))
    return false;
  e.platform = platform;
  return true;
}

bool apply_version_header(PeerEntry& e, const std::string& version) {
  if (version == e.version || update::compare_versions(e.version, version)) return false;
  e.version = version;
  return true;
}

std::optional<std::string> header_node_id(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  std::string id(trim(v.substr(0, v.find('@'))));
  if (id.empty()) return std::nullopt;
  return id;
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
      if (auto it = reg.peers.find(canonical); it != reg.peers.end()) {
        if (headers.platform) changed |= apply_platform_header(it->second, canonical, *headers.platform);
        if (headers.version) changed |= apply_version_header(it->second, *headers.version);
      }
    }
    if (!changed) return Error("unchanged");  // nothing to write
    return {};
  });
}

}  // namespace qf::server
