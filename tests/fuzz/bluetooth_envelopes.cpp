// Bluetooth clip envelopes: the streaming reader refuses or accepts any
// text without a tree, and what it accepts the writer gives back in a form
// that reads to the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/bluetooth/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf::bluetooth;
  auto env = parse_ble_clip_envelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!env) return 0;
  if (env->payload.size() > kMaxBlePayloadBytes) std::abort();
  const auto json = serialize_ble_clip_envelope(*env);
  auto back = parse_ble_clip_envelope(qf::vault::as_view(json));
  if (!back || back->clip_id != env->clip_id || back->origin_peer_id != env->origin_peer_id ||
      back->mime_type != env->mime_type || back->created_at_ms != env->created_at_ms ||
      back->is_pinned != env->is_pinned || back->payload != env->payload)
    std::abort();
  return 0;
}
