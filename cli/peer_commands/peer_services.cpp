#include "cli/peer_commands/peer_services.hpp"

#include "core/net/local_ip.hpp"

namespace qf {

namespace {

PeerServices defaults() {
  PeerServices s;
  s.probe_lan_peers = [](std::filesystem::path, std::string) -> rt::Task<void> { co_return; };
  s.notify_peer_of_update = [](std::string, uint16_t, std::string, std::string, std::string,
                               uint64_t) -> rt::Task<void> { co_return; };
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
