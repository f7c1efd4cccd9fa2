// Reading a DiscoveryReply: whatever else a peer puts in it, only these four
// members count, each only with its own type.
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/discovery/discovery.hpp"

namespace qf::discovery {

namespace {

std::optional<std::string> string_member(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<DiscoveryReply> parse_discovery_reply(std::string_view datagram) {
  auto doc = json::parse_strict(utf8_lossy(datagram));
  if (!doc || !doc->is_object()) return std::nullopt;
  DiscoveryReply r;
  r.node_id = string_member(*doc, "node_id");
  r.platform = string_member(*doc, "platform");
  r.version = string_member(*doc, "version");
  if (auto it = doc->find("port"); it != doc->end() && it->is_number_integer()) {
    auto port = json::to_uint(*it, 65535, "port");
    if (port && *port >= 1024) r.port = static_cast<uint16_t>(*port);
  }
  return r;
}

}  // namespace qf::discovery
