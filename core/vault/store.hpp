#pragma once
// Putting clips into a mesh's vault and taking them out: local stores with
// their in-band markers and duplicate reuse, commits of clips from peers,
// and the readers that open blobs with the current key and the keyring.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.hpp"
#include "core/vault/index.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::vault {

// The clip metadata the mesh protocol carries, as plain data.
struct ClipMetadata {
  std::string clip_id;
  std::string origin_node_id;
  int64_t timestamp_ms = 0;
  std::vector<std::string> mime_types;
  uint64_t payload_size_bytes = 0;
  std::string sha256_hash;  // not read by the vault
  std::string nonce;
  bool is_pinned = false;
  int64_t ttl_seconds = 0;
};

constexpr int64_t kLocalClipTtlSeconds = 86400;

// Whether a text clip gets its "x-qf-plain-b64:" companion. Content stored
// although it was found sensitive gets none: the marker lives in the index
// and in the metadata sent to peers, in clear.
enum class PlainCompanion { kAdd, kOmit };
inline constexpr std::string_view kRemotePlaceholderMagic = "QFREMOT1";

Result<StoredClipEntry> store_clip_in_vault(const VaultPaths& paths, std::string_view payload, std::string_view mime_type,
                                            bool pinned, std::optional<std::string_view> source_app,
                                            const std::vector<std::string>& extra_mime_types,
                                            PlainCompanion companion = PlainCompanion::kAdd);
Result<StoredClipEntry> store_rich_text_clip(const VaultPaths& paths, std::string_view payload,
                                             std::string_view mime_type, std::optional<std::string_view> plain_text,
                                             bool pinned, std::optional<std::string_view> source_app,
                                             const std::vector<std::string>& extra_mime_types,
                                             PlainCompanion companion = PlainCompanion::kAdd);

// Opens sealed bytes with the mesh key, then each keyring key: for what the
// vault holds (blobs sealed before a rotation). None: no key opens them.
Result<std::optional<SecureBytes>> open_with_any_key(const VaultPaths& paths, std::string_view sealed,
                                                     std::string_view nonce);
// Opens sealed bytes with the mesh's current key only: the rule for what a
// peer sends. A key that was rotated away is known to whoever was revoked,
// so bytes sealed under it prove nothing. None: the key does not open them.
Result<std::optional<SecureBytes>> open_with_current_key(const VaultPaths& paths, std::string_view sealed,
                                                         std::string_view nonce);

// The current-key rule, the tag only: nothing is decrypted, nothing held
// beyond the input, so a large clip is not opened whole on arrival.
Result<bool> sealed_opens_with_current_key(const VaultPaths& paths, std::string_view sealed, std::string_view nonce);
// The check every peer's bytes for a clip pass: a placeholder (24 sealed
// bytes for a payload of 9 or more) must open to "QFREMOT1" under the
// placeholder key of the current key (placeholder.hpp; the form earlier
// builds sent, under the mesh key itself, is refused); any other bytes by
// their tag under the current key.
Result<bool> peer_sealed_bytes_open(const VaultPaths& paths, std::string_view sealed, std::string_view nonce,
                                    uint64_t payload_size);

// Why a clip id from a peer may not enter this mesh's vault, before anything
// is opened: a reserved id (layout.hpp), or an id another mesh's index holds
// (the blob file would be that clip's). None: the id may be committed.
std::optional<std::string> peer_clip_id_refusal(const VaultPaths& paths, std::string_view clip_id);
// The same against the ids of clip_ids_held_by_other_meshes (sweep.hpp),
// for a caller checking many ids at once.
std::optional<std::string> peer_clip_id_refusal(std::string_view clip_id,
                                                const std::unordered_set<std::string>& other_mesh_ids);

// A clip from a peer. Refused, nothing written: an id peer_clip_id_refusal
// names, bytes that fail peer_sealed_bytes_open. A tombstone not older than
// the clip keeps it out (success, nothing written).
Status commit_clip_to_vault(const VaultPaths& paths, const ClipMetadata& meta, std::string_view sealed);

// Several clips from peers (a sync round's, a Bluetooth batch): checked and
// staged one by one as above, then entered with one index load, one save and
// one sync of the blob directory. Each outcome is that clip's own: success
// only once the save that holds it is on disk; a failed save is retried clip
// by clip, so one clip that cannot be saved fails alone. `entry` is what was
// stored (nothing when refused, failed or kept out by a tombstone).
struct IncomingClip {
  ClipMetadata meta;
  std::string_view sealed;  // the caller keeps the bytes
};
struct CommitOutcome {
  Status status;
  std::optional<StoredClipEntry> entry;
};
std::vector<CommitOutcome> commit_clips_to_vault(const VaultPaths& paths, const std::vector<IncomingClip>& clips);
// Whether a commit failed because of what the peer sent (the refusals above)
// rather than on this device: the peer is answered with the reason.
bool is_peer_clip_refusal(const Error& e);

// None: no blob, a nonce that is not 12 bytes, or no key opens it. A stored
// placeholder opens in either of its forms (placeholder.hpp).
Result<std::optional<SecureBytes>> decrypt_clip_blob(const VaultPaths& paths, const StoredClipEntry& entry);

struct ClipPayload {
  StoredClipEntry entry;
  SecureBytes payload;
};
Result<std::optional<ClipPayload>> load_clip_payload(const VaultPaths& paths, std::optional<std::string_view> ref);

Result<std::optional<std::string>> read_clip_blob_file(const fs::path& blobs_dir, std::string_view clip_id);

struct ClipEntryAndBlob {
  StoredClipEntry entry;
  std::string blob;
};
Result<std::optional<ClipEntryAndBlob>> read_clip_entry_and_blob(const VaultPaths& paths, std::string_view clip_id);

// This device's peer id as recorded in new local clips ("node-local" when
// the preferences file cannot be loaded).
std::string local_origin_id(const VaultPaths& paths);

}  // namespace qf::vault
