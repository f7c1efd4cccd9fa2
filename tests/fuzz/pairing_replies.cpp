// What a pairing host or a discovery answer sends the joining side: the
// fallback's HTTP reply, the marker fields of the gRPC reply and a discovery
// datagram. Whatever arrives, an outcome names a host node, a key is 64
// bytes, a mesh is not empty, and a candidate's port is the default or one
// from 1024 up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/pair_command/pair_command.hpp"
#include "core/pairing/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto got = qf::pairing::parse_mesh_pair_reply(in, "10.0.0.2", 5288)) {
    if (got->host_node_id.empty() || got->host != "10.0.0.2" || got->port != 5288) std::abort();
    if (got->mesh_key_hex && got->mesh_key_hex->size() != 64) std::abort();
    if (got->mesh && got->mesh->empty()) std::abort();
  }
  const size_t third = size / 3;
  const std::string_view a = in.substr(0, third), b = in.substr(third, third), c = in.substr(2 * third);
  if (auto key = qf::pairing::extract_pairing_key_from_token(a, b))
    if (key->size() != 64) std::abort();
  if (auto mesh = qf::pairing::extract_pairing_mesh_from_token(a, b, c))
    if (mesh->empty()) std::abort();

  if (auto cand = qf::pairing_candidate_from_reply("10.0.0.9", in, "me", {"10.0.0.3"}, 5288, {}))
    if (cand->address != "10.0.0.9" || (cand->port != 5288 && cand->port < 1024)) std::abort();
  return 0;
}
