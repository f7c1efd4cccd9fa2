/*
 * Turns a peer's JSON replies into records and back, and moves clip content between raw bytes and
 * the text fields of an announce record. The three public parsers share parse_list and differ only
 * in the function that reads one element, whose first error discards the whole list. Parsing
 * leaves the base64 and hexadecimal fields as text; decode_announced_content interprets them in a
 * separate step. In the other direction, announce_item_for_clip fills a record from a stored clip
 * and write_announce_item serialises it.
 */
#include "core/peer_http/fallback_records.hpp"

#include <sodium.h>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/vault/markers.hpp"

namespace qf {

namespace {

using json::Json;
using json::Record;

constexpr size_t kTagBytes = 16;

// Each element of a reply that must be one array, read by `one`; nothing
// when the reply or any element is rejected.
template <class T, class F>
std::optional<std::vector<T>> parse_list(std::string_view reply, F one) {
  // An empty array passes all checks and yields an empty vector, which callers can tell apart from
  // a rejected reply. With three elements of which the second is bad, the first is thrown away as
  // well.
  if (!is_valid_utf8(reply)) return std::nullopt;
  auto doc = json::parse_strict(reply);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(doc->size());
  for (const Json& element : *doc) {
    auto item = one(element);
    if (!item) return std::nullopt;
    out.push_back(std::move(item).value());
  }
  return out;
}

Result<PeerDtoItem> peer_item(const Json& v) {
  // The names stand in field order because a record may also arrive as a bare array of values, so
  // reordering them would assign values to the wrong fields.
  QF_TRY(r, Record::open(v, "PeerDtoItem",
                         {"peer_id", "host", "port", "cert_fingerprint", "is_trusted", "paired_at_ms", "platform",
                          "version"}));
  PeerDtoItem p;
  QF_TRY(peer_id, r.required<std::string>("peer_id"));
  QF_TRY(host, r.required<std::string>("host"));
  QF_TRY(port, r.required<uint16_t>("port"));
  QF_TRY(fingerprint, r.or_default<std::string>("cert_fingerprint", {}));
  QF_TRY(trusted, r.or_default<bool>("is_trusted", false));
  QF_TRY(paired, r.or_default<int64_t>("paired_at_ms", 0));
  QF_TRY(platform, r.or_default<std::string>("platform", {}));
  QF_TRY(version, r.or_default<std::string>("version", {}));
  p.peer_id = std::move(peer_id);
  p.host = std::move(host);
  p.port = port;
  p.cert_fingerprint = std::move(fingerprint);
  p.is_trusted = trusted;
  p.paired_at_ms = paired;
  p.platform = std::move(platform);
  p.version = std::move(version);
  return p;
}

Result<ClipSummaryFallbackDto> clip_summary(const Json& v) {
  ClipSummaryFallbackDto c;
  const Json* id = nullptr;
  if (v.is_object()) {
    // Two spellings of one key: both at once is the key given twice.
    auto camel = v.find("clipId");
    auto snake = v.find("clip_id");
    if (camel != v.end() && snake != v.end()) return Error("duplicate field `clipId`");
    if (camel != v.end()) id = &*camel;
    if (snake != v.end()) id = &*snake;
  } else {
    // A record sent as an array has no key names, so one spelling is enough here: ["abc"] gives
    // the clip id "abc".
    QF_TRY(r, Record::open(v, "ClipSummaryFallbackDto", {"clipId"}));
    id = r.find("clipId");
  }
  if (id) {
    QF_TRY(s, json::to_string(*id));
    c.clip_id = std::move(s);
  }
  return c;
}

Result<MeshRestAnnounceItem> announce_item(const Json& v) {
  QF_TRY(r, Record::open(v, "MeshRestAnnounceItem",
                         {"clip_id", "origin_node_id", "mesh", "timestamp_ms", "mime_types", "payload_size_bytes",
                          "is_pinned", "ttl_seconds", "nonce_base64", "ciphertext_base64", "auth_tag_base64", "nonce",
                          "encrypted_payload_base64"}));
  MeshRestAnnounceItem a;
  QF_TRY(clip_id, r.required<std::string>("clip_id"));
  QF_TRY(origin, r.required<std::string>("origin_node_id"));
  QF_TRY(mesh, r.or_default<std::string>("mesh", {}));
  QF_TRY(timestamp, r.required<int64_t>("timestamp_ms"));
  std::vector<std::string> mimes;
  // A missing list is no error and leaves mimes empty, but a list that does not convert rejects
  // the record.
  if (const Json* m = r.find("mime_types")) {
    QF_TRY(list, json::to_string_list(*m));
    mimes = std::move(list);
  }
  QF_TRY(size, r.or_default<uint64_t>("payload_size_bytes", 0));
  QF_TRY(pinned, r.or_default<bool>("is_pinned", false));
  QF_TRY(ttl, r.or_default<int64_t>("ttl_seconds", 0));
  // These five are kept as received. Text that is not valid base64 or hexadecimal does not reject
  // the reply here; it shows only when decode_announced_content reads it.
  QF_TRY(nonce_b64, r.or_default<std::string>("nonce_base64", {}));
  QF_TRY(ct_b64, r.or_default<std::string>("ciphertext_base64", {}));
  QF_TRY(tag_b64, r.or_default<std::string>("auth_tag_base64", {}));
  QF_TRY(nonce_hex, r.or_default<std::string>("nonce", {}));
  QF_TRY(payload_b64, r.or_default<std::string>("encrypted_payload_base64", {}));
  a.clip_id = std::move(clip_id);
  a.origin_node_id = std::move(origin);
  a.mesh = std::move(mesh);
  a.timestamp_ms = timestamp;
  a.mime_types = std::move(mimes);
  a.payload_size_bytes = size;
  a.is_pinned = pinned;
  a.ttl_seconds = ttl;
  a.nonce_base64 = std::move(nonce_b64);
  a.ciphertext_base64 = std::move(ct_b64);
  a.auth_tag_base64 = std::move(tag_b64);
  a.nonce = std::move(nonce_hex);
  a.encrypted_payload_base64 = std::move(payload_b64);
  return a;
}

// A failed decode and an empty field look the same to the caller afterwards.
std::string decode_or_empty(std::string_view b64) { return vault::base64_decode_strict(b64).value_or(std::string()); }

}  // namespace

std::optional<std::vector<PeerDtoItem>> parse_peer_dto_items(std::string_view reply) {
  return parse_list<PeerDtoItem>(reply, peer_item);
}

std::optional<std::vector<ClipSummaryFallbackDto>> parse_clip_summaries(std::string_view reply) {
  return parse_list<ClipSummaryFallbackDto>(reply, clip_summary);
}

std::optional<std::vector<MeshRestAnnounceItem>> parse_announce_items(std::string_view reply) {
  return parse_list<MeshRestAnnounceItem>(reply, announce_item);
}

std::string write_announce_item(const MeshRestAnnounceItem& item) {
  // The assignments follow the key order announce_item lists, and empty or zero fields are written
  // too. A new field has to be added in both places.
  Json o = Json::object();
  o["clip_id"] = item.clip_id;
  o["origin_node_id"] = item.origin_node_id;
  o["mesh"] = item.mesh;
  o["timestamp_ms"] = item.timestamp_ms;
  o["mime_types"] = item.mime_types;
  o["payload_size_bytes"] = item.payload_size_bytes;
  o["is_pinned"] = item.is_pinned;
  o["ttl_seconds"] = item.ttl_seconds;
  o["nonce_base64"] = item.nonce_base64;
  o["ciphertext_base64"] = item.ciphertext_base64;
  o["auth_tag_base64"] = item.auth_tag_base64;
  o["nonce"] = item.nonce;
  o["encrypted_payload_base64"] = item.encrypted_payload_base64;
  return json::compact(o);
}

MeshRestAnnounceItem announce_item_for_clip(const vault::StoredClipEntry& clip, std::string_view mesh,
                                            std::string_view payload) {
  std::string_view ciphertext = payload;
  std::string_view tag;
  // A payload of 40 bytes splits into 24 and 16. One of exactly 16 is all tag with an empty
  // ciphertext, and one of 10 stays whole as ciphertext. Both parts are views into payload until
  // they are encoded below.
  if (payload.size() >= kTagBytes) {
    ciphertext = payload.substr(0, payload.size() - kTagBytes);
    tag = payload.substr(payload.size() - kTagBytes);
  }
  MeshRestAnnounceItem a;
  a.clip_id = clip.clip_id;
  a.origin_node_id = clip.origin_node_id;
  a.mesh = std::string(mesh);
  a.timestamp_ms = clip.timestamp_ms;
  a.mime_types = clip.mime_types;
  // The size comes from the stored entry, not from payload.size(), so it does not change with what
  // is passed as payload.
  a.payload_size_bytes = clip.payload_size_bytes;
  a.is_pinned = clip.is_pinned;
  a.ttl_seconds = clip.ttl_seconds;
  a.nonce_base64 = vault::base64_encode(clip.nonce);
  a.ciphertext_base64 = vault::base64_encode(ciphertext);
  a.auth_tag_base64 = vault::base64_encode(tag);
  a.nonce = encode_record_hex(clip.nonce);
  return a;
}

AnnouncedContent decode_announced_content(const MeshRestAnnounceItem& item) {
  AnnouncedContent c;
  // The choice depends on whether the field is empty, not on whether it decodes: a malformed
  // "nonce_base64" gives no nonce even when "nonce" is valid. The ciphertext below is chosen the
  // same way, but its failure becomes an empty string.
  if (!item.nonce_base64.empty()) c.nonce = vault::base64_decode_strict(item.nonce_base64);
  else c.nonce = decode_record_hex(item.nonce);
  if (!item.ciphertext_base64.empty()) c.ciphertext = decode_or_empty(item.ciphertext_base64);
  else c.ciphertext = decode_or_empty(item.encrypted_payload_base64);
  c.tag = decode_or_empty(item.auth_tag_base64);
  return c;
}

std::optional<std::string> decode_record_hex(std::string_view text) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Only the ends were trimmed, so inner blanks still count: "0a ff" has five characters and fails
  // here. Blank text has none and decodes to an empty string.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  size_t len = 0;
  // No characters to ignore are passed, so decoding stops at the first non-digit. For "0a  ff"
  // with two blanks that is after one byte of the three expected, and the length comparison
  // demands all of them.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                     nullptr) != 0 ||
      len != out.size())
    return std::nullopt;
  return out;
}

std::string encode_record_hex(std::string_view bytes) {
  // sodium_bin2hex also writes a terminating zero and needs room for it: 3 bytes take a buffer of
  // 7, and pop_back leaves the 6 digits.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.pop_back();
  return out;
}

}  // namespace qf
