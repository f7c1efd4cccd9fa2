#pragma once
// The fourteen messages of package quillfern.v1, the wire contract between the
// devices of a mesh, as plain records with the codec that writes and reads
// them. proto/quillfern/v1/clipboard_mesh.proto declares the same messages
// for test peers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf::rpc {

struct ClipMetadata {
  std::string clip_id;
  std::string origin_node_id;
  int64_t timestamp_ms = 0;
  std::vector<std::string> mime_types;
  int64_t payload_size_bytes = 0;
  std::string sha256_hash;  // bytes
  std::string nonce;        // bytes
  bool is_pinned = false;
  int64_t ttl_seconds = 0;
  bool operator==(const ClipMetadata&) const = default;
};

struct ClipAnnouncement {
  // Present-but-empty differs from absent on the wire (0a 00).
  std::optional<ClipMetadata> metadata;
  std::string preview_ciphertext;  // bytes
  std::string auth_tag;            // bytes
  bool operator==(const ClipAnnouncement&) const = default;
};

struct ClipAck {
  std::string clip_id;
  bool accepted = false;
  std::string rejection_reason;
  bool operator==(const ClipAck&) const = default;
};

struct PayloadRequest {
  std::string clip_id;
  uint64_t chunk_offset = 0;
  bool operator==(const PayloadRequest&) const = default;
};

struct PayloadChunk {
  std::string clip_id;
  uint64_t chunk_index = 0;
  uint64_t total_chunks = 0;
  std::string chunk_ciphertext;  // bytes
  std::string chunk_auth_tag;    // bytes
  bool operator==(const PayloadChunk&) const = default;
};

struct ClipRevocation {
  std::string clip_id;
  std::string origin_node_id;
  int64_t revoked_at_ms = 0;
  std::string signature;  // bytes
  bool operator==(const ClipRevocation&) const = default;
};

struct RevocationAck {
  std::string clip_id;
  bool purged = false;
  bool operator==(const RevocationAck&) const = default;
};

struct PairingRequest {
  std::string candidate_node_id;
  std::string friendly_name;
  std::string certificate_der;  // a text field despite its name
  uint32_t pin_challenge = 0;
  std::string platform;
  std::string version;
  std::string cpace_share;
  bool operator==(const PairingRequest&) const = default;
};

struct PairingResponse {
  bool accepted = false;
  std::string host_node_id;
  std::string host_friendly_name;
  std::string certificate_der;
  std::string session_token;
  std::string platform;
  std::string version;
  std::string cpace_share;
  bool operator==(const PairingResponse&) const = default;
};

struct PairingConfirmation {
  std::string session_token;
  uint32_t entered_pin = 0;
  std::string cpace_tag;
  std::string sealed_fingerprint;
  bool operator==(const PairingConfirmation&) const = default;
};

struct PairingAck {
  bool success = false;
  std::string assigned_mesh_id;
  std::string error_message;
  std::string cpace_tag;
  std::string sealed_mesh_key;
  std::string sealed_fingerprint;
  bool operator==(const PairingAck&) const = default;
};

struct SyncRequest {
  std::string mesh;
  bool operator==(const SyncRequest&) const = default;
};

struct PeerSyncEntry {
  std::string peer_id;
  std::string host;
  uint32_t port = 0;
  std::string cert_fingerprint;
  bool is_trusted = false;
  int64_t paired_at_ms = 0;
  std::string platform;
  std::string version;
  bool operator==(const PeerSyncEntry&) const = default;
};

struct SyncResponse {
  std::vector<ClipAnnouncement> clips;
  std::vector<PeerSyncEntry> peers;
  std::string mesh_id;
  bool operator==(const SyncResponse&) const = default;
};

// Encoding cannot fail; encoded_length is exactly the size encode produces.
#define QF_RPC_MESSAGE_CODEC(M)          \
  std::string encode(const M& m);        \
  void encode_to(const M& m, std::string& out); \
  size_t encoded_length(const M& m);
// Every message of the package, for code that does the same for each.
#define QF_RPC_FOR_EACH_MESSAGE(X)                                                                   \
  X(ClipMetadata) X(ClipAnnouncement) X(ClipAck) X(PayloadRequest) X(PayloadChunk) X(ClipRevocation) \
  X(RevocationAck) X(PairingRequest) X(PairingResponse) X(PairingConfirmation) X(PairingAck)          \
  X(SyncRequest) X(PeerSyncEntry) X(SyncResponse)
QF_RPC_FOR_EACH_MESSAGE(QF_RPC_MESSAGE_CODEC)
#undef QF_RPC_MESSAGE_CODEC

// Reads one message. The error's message is the whole failure text
// ("failed to decode Protobuf message: SyncRequest.mesh: ..."); nothing of a
// partly read message is returned. Defined for the fourteen messages above.
template <class M>
Result<M> decode(std::string_view bytes);
// The same from a buffer the caller gives up: the largest bytes field of a
// ClipAnnouncement or PayloadChunk (64 KiB or more) becomes that buffer
// instead of a copy, so a large payload is held once.
template <class M>
Result<M> decode_owned(std::string&& bytes);
// A PayloadChunk whose bytes stay where they are: `ciphertext` views them
// in `bytes` and the chunk's chunk_ciphertext is left empty, so a reader
// that copies them on anyway needs no buffer per chunk.
Result<PayloadChunk> decode_chunk_in_place(std::string_view bytes, std::string_view& ciphertext);

}  // namespace qf::rpc
