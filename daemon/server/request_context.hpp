#pragma once
// The first steps every data handler of ClipboardMesh takes: the peer
// request headers, where the call came from (routing data only), whether the
// mesh serves the caller its certificate proved, and what the node learns
// about the caller.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/version.hpp"
#include "core/config/peer_registry.hpp"
#include "core/peer_tls/caller.hpp"
#include "core/rpc/service.hpp"

namespace qf::server {

inline constexpr std::string_view kUntrustedPeer = "Untrusted or revoked peer";
inline constexpr std::string_view kServedPlatform = "linux-x64";
inline constexpr std::string_view kServedVersion = kVersion;

// A value made only of tab and 0x20..0x7E, trimmed of spaces and tabs;
// nothing when absent or holding any other byte.
std::optional<std::string> read_peer_header(const rpc::Metadata& md, std::string_view name);

// The remote IP of the connection (IPv4-mapped IPv6 as dotted IPv4).
std::optional<std::string> connection_address(const rpc::ConnectionInfo& conn);

// The host of `x-quillfern-endpoint` when usable, else the connection address.
std::optional<std::string> resolve_caller_address(const std::optional<std::string>& endpoint,
                                                  const rpc::ConnectionInfo& conn);

// A loopback connection whose calling socket belongs to this process's user.
bool is_own_loopback_caller(const rpc::ConnectionInfo& conn);

struct TrustDecision {
  bool trusted = false;
  // The mesh's registry as read (nothing created or written); nothing when
  // it could not be read (the caller is then refused).
  std::optional<PeerRegistry> registry;
  // The canonical id of the caller's entry; empty for this node's own user.
  std::string peer_id;
};

// Whether the mesh serves the call's caller, as its connection proved it
// (tls::mesh_trusts_caller on the mesh's registry, read without writing
// anything). A call with no resolved caller is refused.
TrustDecision check_caller_trust(const std::filesystem::path& config_dir, std::string_view mesh,
                                 const std::optional<tls::VerifiedCaller>& caller);

struct CallerHeaders {
  std::optional<std::string> node_id, platform, version;
};

// Platform: replaced unless the id marks a phone and the value a desktop.
bool apply_platform_header(PeerEntry& e, std::string_view canonical_id, const std::string& platform);
// Version: never lowered; an equal version spelled differently is replaced.
bool apply_version_header(PeerEntry& e, const std::string& version);

// What a served caller's headers teach, written only when it changes something.
void refresh_calling_peer(const std::filesystem::path& config_dir, std::string_view mesh,
                          const std::optional<std::string>& caller_address, std::optional<uint16_t> port,
                          const CallerHeaders& headers);

}  // namespace qf::server
