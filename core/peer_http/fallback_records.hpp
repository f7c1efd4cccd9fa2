#pragma once
// The JSON records of a peer's HTTP interface that the sync round falls back
// on: the peers it knows ("/api/peers"), the clip ids it holds
// ("/api/clips"), and clips with their metadata and content ("/api/mesh/sync",
// the body of POST "/api/mesh/announce").
//
// Reading goes through the strict JSON reader: a reply is one array of
// records, each an object or an array of its field values in field order;
// unknown keys are skipped; a listed key given twice, a value of the wrong
// type (null included), an integer out of range or with a fraction, a missing
// required key or a syntax error rejects the whole reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/index.hpp"

namespace qf {

// One peer as the other node knows it.
struct PeerDtoItem {
  std::string peer_id;  // required
  std::string host;     // required
  uint16_t port = 0;    // required
  std::string cert_fingerprint;
  bool is_trusted = false;
  int64_t paired_at_ms = 0;
  std::string platform;
  std::string version;
  bool operator==(const PeerDtoItem&) const = default;
};

// One clip id the other node holds: "clipId", or "clip_id" (the same key:
// both in one object reject the reply); empty when absent.
struct ClipSummaryFallbackDto {
  std::string clip_id;
  bool operator==(const ClipSummaryFallbackDto&) const = default;
};

// One clip with its metadata and, optionally, its encrypted content. The
// content fields hold base64 (standard alphabet, canonical padding) and
// "nonce" lower-case hexadecimal, as they travel.
struct MeshRestAnnounceItem {
  std::string clip_id;         // required
  std::string origin_node_id;  // required
  std::string mesh;
  int64_t timestamp_ms = 0;  // required
  std::vector<std::string> mime_types;
  uint64_t payload_size_bytes = 0;
  bool is_pinned = false;
  int64_t ttl_seconds = 0;
  std::string nonce_base64;
  std::string ciphertext_base64;
  std::string auth_tag_base64;
  std::string nonce;
  std::string encrypted_payload_base64;
  bool operator==(const MeshRestAnnounceItem&) const = default;
};

// The records of one reply, or nothing when the reply is rejected (also
// when it is not UTF-8: callers that treat a non-UTF-8 reply differently
// test is_valid_utf8 first).
std::optional<std::vector<PeerDtoItem>> parse_peer_dto_items(std::string_view reply);
std::optional<std::vector<ClipSummaryFallbackDto>> parse_clip_summaries(std::string_view reply);
std::optional<std::vector<MeshRestAnnounceItem>> parse_announce_items(std::string_view reply);

// The one written form: compact, all thirteen keys in their order, from
// "clip_id" to "encrypted_payload_base64".
std::string write_announce_item(const MeshRestAnnounceItem& item);

// The record that offers a stored clip: its metadata, `mesh`, its nonce in
// base64 and in hexadecimal, and `payload` (the blob or the sealed
// placeholder) split before its last 16 bytes into ciphertext and tag (a
// payload shorter than 16 bytes is all ciphertext, with an empty tag);
// "encrypted_payload_base64" stays empty.
MeshRestAnnounceItem announce_item_for_clip(const vault::StoredClipEntry& clip, std::string_view mesh,
                                            std::string_view payload);

// The content a received record carries, decoded.
struct AnnouncedContent {
  // From "nonce_base64" when that is not empty, else from the hexadecimal
  // "nonce" (both empty: the empty nonce). Nothing when the field chosen
  // does not decode.
  std::optional<std::string> nonce;
  // From "ciphertext_base64", else "encrypted_payload_base64"; empty when
  // the field chosen does not decode.
  std::string ciphertext;
  // From "auth_tag_base64"; empty when it does not decode.
  std::string tag;
};
AnnouncedContent decode_announced_content(const MeshRestAnnounceItem& item);

// Hexadecimal in either case, surrounding white space trimmed: nothing for
// an odd number of digits or any other character.
std::optional<std::string> decode_record_hex(std::string_view text);
std::string encode_record_hex(std::string_view bytes);

}  // namespace qf
