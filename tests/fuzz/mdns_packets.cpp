// mDNS node records: any datagram parses to nothing or to a record that the
// builder writes back to a packet giving the same record; the name reader
// stays inside the message from any start offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/mdns/node_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf::mdns;
  const std::span<const uint8_t> msg(data, size);
  if (auto rec = parse_mdns_txt_response(msg)) {
    if (rec->node_id.empty() || rec->mesh_tag.empty() || rec->version.empty()) std::abort();
    if (parse_mdns_txt_response(build_mdns_txt_announcement(*rec)) != rec) std::abort();
  }
  if (size > 0) {
    if (auto name = read_dns_name(msg, data[0] % size)) {
      if (name->second > size) std::abort();
    }
  }
  return 0;
}
