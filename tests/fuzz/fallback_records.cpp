// The peer list, clip list and clip records of a peer's HTTP interface:
// what reads back is written and read again unchanged, and a stored clip's
// record carries its nonce and payload through the written form. The sealed
// MIME entries of a record: the input as a record's list and as the sealed
// content itself; whatever opens seals and opens again to the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/peer_http/fallback_records.hpp"
#include "core/vault/sealed_markers.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const qf::vault::Key32& fuzz_key() {
  static const qf::vault::Key32 key = [] {
    qf::vault::Key32 k;
    k.bytes.fill(0x5a);
    return k;
  }();
  return key;
}

void check_sealed_round_trip(const std::vector<std::string>& wire, std::string_view clip_id) {
  auto opened = qf::vault::open_wire_markers(wire, clip_id, fuzz_key());
  if (!opened) return;
  auto again = qf::vault::seal_wire_markers(*opened, clip_id, fuzz_key());
  check(again.ok());
  auto back = qf::vault::open_wire_markers(*again, clip_id, fuzz_key());
  check(back.ok() && *back == *opened);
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
      check_sealed_round_trip(item.mime_types, item.clip_id);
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
  // The input as the plaintext of a well-sealed entry, at either place.
  const std::string entry = qf::vault::seal_marker_entry(bytes, "c", fuzz_key());
  check_sealed_round_trip({entry, "text/plain"}, "c");
  check_sealed_round_trip({"text/plain", entry}, "c");
  return 0;
}
