// The peer list, clip list and clip records of a peer's HTTP interface:
// what reads back is written and read again unchanged, and a stored clip's
// record carries its nonce and payload through the written form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/peer_http/fallback_records.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)qf::parse_peer_dto_items(bytes);
  if (auto clips = qf::parse_clip_summaries(bytes)) {
    for (const auto& c : *clips) check(c.clip_id.size() <= size);
  }
  if (auto items = qf::parse_announce_items(bytes)) {
    std::string again = "[";
    for (const auto& item : *items) {
      if (again.size() > 1) again += ",";
      std::string one = qf::write_announce_item(item);
      check(one.starts_with("{\"clip_id\":"));
      check(one.find('\n') == std::string::npos);
      again += one;
      (void)qf::decode_announced_content(item);
    }
    again += "]";
    check(qf::parse_announce_items(again) == items);
  }

  // The input split into a nonce and a payload of a stored clip.
  size_t cut = size ? data[0] % 25 : 0;
  cut = std::min(cut, bytes.size());
  qf::vault::StoredClipEntry clip;
  clip.clip_id = "c";
  clip.origin_node_id = "o";
  clip.nonce = std::string(bytes.substr(0, cut));
  std::string_view payload = bytes.substr(cut);
  auto written = qf::write_announce_item(qf::announce_item_for_clip(clip, "default", payload));
  check(written.ends_with(",\"encrypted_payload_base64\":\"\"}"));
  auto read = qf::parse_announce_items("[" + written + "]");
  check(read && read->size() == 1);
  auto content = qf::decode_announced_content((*read)[0]);
  check(content.nonce == clip.nonce);
  check(content.ciphertext + content.tag == payload);
  check(content.tag.size() == (payload.size() >= 16 ? 16 : 0));
  check(qf::decode_record_hex(qf::encode_record_hex(bytes)) == std::string(bytes));
  return 0;
}
