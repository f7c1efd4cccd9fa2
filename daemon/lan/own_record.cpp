// What this node tells the LAN about itself: the discovery reply and its
// mDNS node record.
#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/net/local_ip.hpp"
#include "daemon/lan/advertiser.hpp"

namespace qf::lan {

std::string discovery_reply_json(std::string_view node_id, uint16_t port) {
  json::Json reply = json::Json::object();
  reply["node_id"] = std::string(node_id);
  reply["port"] = port;
  reply["version"] = kVersion;
  return json::compact(reply);
}

// Peers compute this tag from their own mesh names in upsert_mdns_peer and compare it with the
// announced one, so a change to the trimming, case folding or length stops nodes from recognising
// each other's records.
std::string mesh_tag_of(std::string_view mesh) {
  const std::string name = ascii_lower(trim(mesh));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  // The format applies to each byte and keeps its leading zero: 0x0a then 0xff gives "0aff", so
  // the tag always has 12 digits.
  return fmt::format("{:02x}", fmt::join(digest, digest + 6, ""));
}

mdns::MdnsNodeRecord build_own_mdns_record(const std::filesystem::path& config_dir, std::string_view node_id,
                                           uint16_t port) {
  mdns::MdnsNodeRecord rec;
  rec.node_id = std::string(node_id);
  rec.mesh_tag = mesh_tag_of(read_active_mesh_name(config_dir));
  // Stays in place when no usable address is found; upsert_mdns_peer drops records carrying
  // 127.0.0.1.
  rec.ipv4 = {127, 0, 0, 1};
  const std::string ip = detect_local_ip();
  in_addr a{};
  if (ip.size() <= 15 && ::inet_pton(AF_INET, ip.c_str(), &a) == 1)
    std::memcpy(rec.ipv4.data(), &a.s_addr, 4);  // network order is dotted order
  rec.port = port;
  rec.version = kVersion;
  return rec;
}

}  // namespace qf::lan
