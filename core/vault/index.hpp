#pragma once
// The clip index of one mesh's vault: the record, its exact pretty JSON file,
// the strict reader behind a process-wide cache checked against the file's
// size, inode and modification time, and the newest-first listing by which
// every front end numbers clips.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs.hpp"
#include "core/vault/layout.hpp"

namespace qf::vault {

struct StoredClipEntry {
  std::string clip_id;
  std::string origin_node_id;
  int64_t timestamp_ms = 0;
  std::vector<std::string> mime_types;
  uint64_t payload_size_bytes = 0;
  bool is_pinned = false;
  int64_t ttl_seconds = 0;
  std::string nonce;  // raw bytes; 12 as written here, any length accepted
  // content_digest.hpp's digest of the plaintext (raw, 32 bytes), kept by the
  // stores of this device; empty when not known (clips from peers, entries
  // written by earlier builds, clips re-sealed under a new key). Written only
  // when known, so an index without digests keeps its exact text.
  std::string content_digest;
  bool operator==(const StoredClipEntry&) const = default;
};

struct VaultIndex {
  std::unordered_map<std::string, StoredClipEntry> clips;
  std::unordered_map<std::string, int64_t> tombstones;
};

// 128 MiB: a year of history (100,000 clips and more, at 600-900 bytes an
// entry in the pretty form) fits. Builds before this one read 32 MiB.
constexpr uint64_t MAX_VAULT_INDEX_BYTES = 134217728;
// Removals read an index up to this size, so that a vault whose index grew
// over MAX_VAULT_INDEX_BYTES (an earlier build saved such files) can still be
// emptied.
constexpr uint64_t kRemovalIndexReadBytes = 256u << 20;
constexpr int64_t TOMBSTONE_RETENTION_MS = 1209600000;

// Puts the entry under its clip id; returns the entry it replaced.
std::optional<StoredClipEntry> insert_vault_clip(VaultIndex& index, StoredClipEntry entry);
StoredClipEntry clone_stored_clip_entry(const StoredClipEntry& e);

// Serialises load-modify-save of one vault's index: a mutex in this process
// and flock on "<index>.lock" across processes. Every edit holds it from its
// load to its save; it is not re-entrant.
Result<StateFileLock> lock_vault_index(const VaultPaths& paths);

Result<VaultIndex> load_vault_index(const VaultPaths& paths);
// The same up to kRemovalIndexReadBytes: for edits that only remove clips.
Result<VaultIndex> load_vault_index_for_removal(const VaultPaths& paths);
// The index file at `index_path` (any mesh's) up to kRemovalIndexReadBytes;
// an error, not the empty index, when it does not parse.
Result<std::shared_ptr<const VaultIndex>> load_vault_index_file_strict(const fs::path& index_path);
class IndexSnapshot;
// The index as a snapshot (index_snapshot.hpp): for readers that want one
// clip, the newest few or the counts, which it gives without building every
// record. Same file, cap and parse rules as load_vault_index_shared.
Result<std::shared_ptr<const IndexSnapshot>> load_vault_index_snapshot(const VaultPaths& paths);
// The cached index itself, shared and read-only: for readers that only look.
Result<std::shared_ptr<const VaultIndex>> load_vault_index_shared(const VaultPaths& paths);
// Drops tombstones 14 days old or older from what it writes. An index file
// that did not parse is kept as "<index>.corrupt-<ms>" before the first save
// over it. An index whose text would exceed MAX_VAULT_INDEX_BYTES is refused
// ("Vault [...] is full"), nothing written: no reader could load it.
Status save_vault_index(const VaultPaths& paths, const VaultIndex& index);
// The same, taking the index over (no copy of a large index).
Status save_vault_index(const VaultPaths& paths, VaultIndex&& index);
// Stores `entry` as the newest clip by rewriting the index file with its text
// put ahead of the others, when `current` is the snapshot of the file as it
// is (hold the index lock from taking it) and the file is in the writer's
// layout: no parse, no serialisation of the rest, one write. False (nothing
// written) when that does not hold; the caller then saves the whole index.
Result<bool> append_newest_clip(const VaultPaths& paths, const IndexSnapshot& current, const StoredClipEntry& entry);
// Folds the journal of a large vault (index_journal.hpp) into its index, so
// that the index file alone holds every clip; hold the index lock.
Status fold_vault_index_journal(const VaultPaths& paths);
// For edits that only remove clips: saved even over the cap, so that a vault
// over it shrinks step by step.
Status save_vault_index_after_removal(const VaultPaths& paths, VaultIndex&& index);
Result<std::vector<StoredClipEntry>> list_vault_clips_newest_first(const VaultPaths& paths);
// The clips of an index already loaded, newest first.
std::vector<StoredClipEntry> newest_first_of(const VaultIndex& index);

// The file's text for an index (exposed for tests and benchmarks).
std::string serialize_vault_index(const VaultIndex& index);
// Nothing for text that breaks the reading rules.
std::optional<VaultIndex> parse_vault_index(std::string_view text, std::string* why = nullptr);
// Newest first: timestamp descending, then clip id descending (bytes).
void sort_newest_first(std::vector<StoredClipEntry>& entries);

}  // namespace qf::vault
