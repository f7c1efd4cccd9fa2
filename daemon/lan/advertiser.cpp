#include "daemon/lan/advertiser.hpp"

#include "core/runtime/runtime.hpp"

namespace qf::lan {

asio::awaitable<void> run_lan_advertiser(std::filesystem::path, std::string, uint16_t) { co_return; }
void spawn_discovery_task(std::filesystem::path, std::string, uint16_t) {}
asio::awaitable<void> discovery_task(std::filesystem::path, std::string, uint16_t) { co_return; }
std::string discovery_reply_json(std::string_view, uint16_t) { return {}; }
mdns::MdnsNodeRecord build_own_mdns_record(const std::filesystem::path&, std::string_view, uint16_t) { return {}; }
void upsert_mdns_peer(const std::filesystem::path&, std::string_view, const mdns::MdnsNodeRecord&) {}

}  // namespace qf::lan
