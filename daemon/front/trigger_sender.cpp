// Who may trigger a self-update over the front end.
#include <unistd.h>

#include <cstring>

#include "core/base/text.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "core/net/socket_owner.hpp"
#include "daemon/front/front.hpp"

namespace qf::front {

namespace {

void copy_address(const asio::ip::address& a, std::array<uint8_t, 16>& out) {
  out.fill(0);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out.data(), b.data(), 16);
  }
}

bool loopback_caller_is_our_user(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local) {
  TcpEndpointPair ours;
  ours.ipv6 = peer.address().is_v6();
  copy_address(local.address(), ours.local_addr);
  ours.local_port = local.port();
  copy_address(peer.address(), ours.remote_addr);
  ours.remote_port = peer.port();
  auto uid = accepted_caller_owner_uid(ours);
  return uid && *uid == ::geteuid();
}

}  // namespace

bool update_trigger_allowed(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local,
                            const std::filesystem::path& config_dir) {
  if (peer.address().is_loopback()) return loopback_caller_is_our_user(peer, local);
  std::string host = peer.address().to_string();
  auto meshes = load_mesh_registry(mesh_registry_path(config_dir));
  if (!meshes) return false;
  for (const auto& mesh : meshes->meshes) {
    // Read only: a refused trigger leaves every file as it was.
    auto reg = read_peer_registry_for_mesh(config_dir, mesh.name);
    if (!reg) continue;
    // Only the address a peer was verified at (pairing, a local command):
    // discovery may move `host` to wherever a spoofer answers from.
    for (const auto& [key, e] : reg->peers)
      if (e.is_trusted && !reg->revoked.count(key) && !e.verified_host.empty() &&
          eq_ignore_ascii_case(trim(e.verified_host), host))
        return true;
  }
  return false;
}

}  // namespace qf::front
