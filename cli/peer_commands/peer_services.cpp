#include "cli/peer_commands/peer_services.hpp"

#include "core/net/local_ip.hpp"
#include "core/rpc/messages.hpp"
#include "daemon/sync/fan_out.hpp"

namespace qf {

namespace {

PeerServices defaults() {
  PeerServices s;
  s.probe_lan_peers = [](std::filesystem::path, std::string) -> rt::Task<void> { co_return; };
  s.notify_peer_of_update = [](std::string host, uint16_t port, std::string id, std::string mesh,
                               std::string local_peer_id, uint64_t now) -> rt::Task<void> {
    rpc::ClipRevocation revocation;
    revocation.clip_id = id;
    revocation.origin_node_id = std::move(local_peer_id);
    revocation.revoked_at_ms = static_cast<int64_t>(now);
    // Control ids travel as they are; the request wipes nothing of ours, so
    // the caller's copy of a rekey id is wiped by the caller.
    (void)co_await sync::notify_peers_of_update(std::move(id), std::move(host), std::move(revocation),
                                                std::move(mesh), port);
  };
  s.run_bluetooth_receiver = [](std::string) -> rt::Task<uint64_t> { co_return 0; };
  s.local_addresses = [] {
    std::vector<std::string> out;
    if (std::string ip = detect_local_ip(); ip != "127.0.0.1") out.push_back(ip);
    return out;
  };
  s.dashboard_port = [](uint16_t port) { return port; };
  return s;
}

}  // namespace

PeerServices& peer_services() {
  static PeerServices services = defaults();
  return services;
}

}  // namespace qf
