// The state-file readers take whatever another process, a peer or a user put
// into the configuration directory: none may crash, and whatever one accepts
// must be written back in a form it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config/mesh_registry.hpp"
#include "core/config/node_record.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/preferences.hpp"
#include "core/config/transfer_state.hpp"

namespace {

template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto first = parse(text);
  if (!first.ok()) return;
  auto again = parse(write(*first));
  if (!again.ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, qf::app_preferences_from_json, qf::app_preferences_to_json);
  round_trip(text, qf::peer_registry_from_json, qf::peer_registry_to_json);
  round_trip(text, qf::pairing_state_from_json, qf::pairing_state_to_json);
  round_trip(text, qf::transfer_state_from_json, qf::transfer_state_to_json);
  round_trip(text, qf::mesh_registry_from_json, [](const qf::MeshRegistry& r) { return *qf::mesh_registry_to_json(r); });
  if (auto node = qf::node_config_from_json(text); node.ok()) {
    if (auto out = qf::node_config_to_json(*node); out.ok() && !qf::node_config_from_json(*out).ok()) std::abort();
  }
  if (auto reg = qf::peer_registry_from_json(text); reg.ok()) {
    // The load clean-up must settle: a second pass changes nothing.
    qf::clean_peer_registry(*reg);
    if (qf::clean_peer_registry(*reg)) std::abort();
  }
  return 0;
}
