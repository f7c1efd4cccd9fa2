#pragma once
// The node record a QuillFern node announces over multicast DNS: one TXT
// record of "_quillfern._tcp.local" whose text is
// "qf1=<node_id>|<mesh_tag>|<ipv4>|<port>|<version>". The codec needs no DNS
// library; the parser reads any DNS response and never trusts its offsets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qf::mdns {

struct MdnsNodeRecord {
  std::string node_id;
  std::string mesh_tag;  // 12 lower-case hex digits of the announcer's active mesh
  std::array<uint8_t, 4> ipv4{};
  uint16_t port = 0;
  std::string version;
  bool operator==(const MdnsNodeRecord&) const = default;
};

inline constexpr std::string_view kServiceName = "_quillfern._tcp.local";

// The whole response packet: header, one TXT answer, no compression.
std::vector<uint8_t> build_mdns_txt_announcement(const MdnsNodeRecord& rec);

// The first acceptable node record of a DNS response, or nothing for every
// malformed, truncated, oversized or foreign message.
std::optional<MdnsNodeRecord> parse_mdns_txt_response(std::span<const uint8_t> msg);

// One (possibly compressed) name starting at `start`: its labels joined with
// "." and the offset just after the name as written at `start`.
std::optional<std::pair<std::string, size_t>> read_dns_name(std::span<const uint8_t> msg, size_t start);

// "qf1=..." text to record (trimmed pieces), or nothing.
std::optional<MdnsNodeRecord> parse_record_text(std::string_view text);

// Dotted decimal text of an address.
std::string ipv4_text(const std::array<uint8_t, 4>& a);

}  // namespace qf::mdns
