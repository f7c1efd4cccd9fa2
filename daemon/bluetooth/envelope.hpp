#pragma once
// The clip inside an encrypted Bluetooth frame: a compact JSON object of six
// fields, the payload as one decimal number per byte. The writer builds the
// text by hand and the reader streams it, because 8 MiB of payload is about
// 30 MB of JSON: a document tree of it would take over 100 MB.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::bluetooth {

inline constexpr size_t kMaxBlePayloadBytes = 8388608;

struct BleClipEnvelope {
  std::string clip_id;
  std::string origin_peer_id;
  std::string mime_type;
  int64_t created_at_ms = 0;
  bool is_pinned = false;
  vault::SecureBytes payload;
};

// {"clip_id":…,"origin_peer_id":…,"mime_type":…,"created_at_ms":…,"is_pinned":…,"payload":[…]}
vault::SecureBytes serialize_ble_clip_envelope(const BleClipEnvelope& e);

// All six fields, none twice, unknown ones skipped; or the six values as an
// array in that order. The error is the parser's reason. A payload that grows
// past 8 MiB stops the reader at once: `too_large` is then set.
Result<BleClipEnvelope> parse_ble_clip_envelope(std::string_view json, bool* too_large = nullptr);

}  // namespace qf::bluetooth
