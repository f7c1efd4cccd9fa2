#pragma once
// A binary copy of one index file, written beside it by the saves of this
// build and by the first reader that had to parse the JSON. It names the
// index file it copies by size, inode and modification time and is used
// only while the index file still has them, so it is never needed to read
// the vault and never wrong about it: an index replaced by anything else (an
// earlier build, another tool) simply makes it stale. Records are kept
// newest first with a table sorted by key, so a command that wants one clip,
// the newest N or the counts reads those and nothing else.
//
// Two files: "<index>.snap" holds the records of some state of the index,
// and "<index>.snap-new" the clips stored since as the newest ones (each
// store of a new clip rewrites only that small file), naming both the
// index file it completes and the state "<index>.snap" copies.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/vault/index.hpp"

namespace qf::vault {

struct IndexFileStamp {
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = -1;  // -1: the file system gave no usable time
  bool operator==(const IndexFileStamp&) const = default;
};
IndexFileStamp index_stamp_of(const struct stat& st);

fs::path index_snapshot_path(const fs::path& index_path);
fs::path index_snapshot_news_path(const fs::path& index_path);

// The encoded form of `index` for an index file of `stamp`.
std::string encode_index_snapshot(const VaultIndex& index, const IndexFileStamp& stamp);

class IndexSnapshot {
 public:
  // Nothing when the bytes are not a whole, consistent snapshot.
  static std::shared_ptr<const IndexSnapshot> from_bytes(std::string bytes);
  // The same for bytes encode_index_snapshot just made in this process:
  // only the header is checked.
  static std::shared_ptr<const IndexSnapshot> from_own_encoding(std::string bytes);
  // The snapshot of the index file at `index_path` when the files beside it
  // are whole and copy a file of exactly `stamp`; nothing otherwise.
  static std::shared_ptr<const IndexSnapshot> open(const fs::path& index_path, const IndexFileStamp& stamp);

  IndexFileStamp stamp() const { return stamp_; }
  size_t clip_count() const { return head_.size() + base_clips_; }
  size_t pinned_count() const { return pinned_; }
  // The newest timestamp of any clip; nothing for an empty index.
  std::optional<int64_t> newest_timestamp() const;

  // Rank 0 is the newest clip (sort_newest_first's order).
  StoredClipEntry entry_at(size_t rank) const;
  std::string_view key_at(size_t rank) const;
  std::string_view clip_id_at(size_t rank) const;
  int64_t timestamp_at(size_t rank) const;
  // The rank of the clip filed under `key`.
  std::optional<size_t> rank_of(std::string_view key) const;
  // Ranks of the clips whose main type is `main` and whose recorded size is
  // one of the two given, newest first.
  std::vector<size_t> ranks_of_size(std::string_view main, uint64_t size_a, uint64_t size_b) const;
  std::optional<int64_t> tombstone_time(std::string_view clip_id) const;

  // Every record, as the JSON reader would have built it.
  VaultIndex to_index() const;

  // This index with `entry` added under `key` (a key it does not hold) as
  // its newest clip, for the index file of `stamp` that now holds it; its
  // files are written beside `index_path` (best effort). Nothing when the
  // entry would not be the newest.
  std::shared_ptr<const IndexSnapshot> add_newest(const fs::path& index_path, std::string key,
                                                  const StoredClipEntry& entry, const IndexFileStamp& stamp) const;

  // The same records for another state of the index that holds them (a
  // journal folded in): its news are written naming `stamp`.
  std::shared_ptr<const IndexSnapshot> restamped(const fs::path& index_path, const IndexFileStamp& stamp) const;

  struct Storage;

 private:
  struct MainFile;
  struct LastMain;
  static std::mutex& last_main_mutex();
  static LastMain& last_main();
  IndexSnapshot() = default;
  static std::shared_ptr<const IndexSnapshot> in_memory(std::string bytes, bool deep);
  static std::shared_ptr<const IndexSnapshot> open_main(const fs::path& index_path, const IndexFileStamp& main_stamp,
                                                        std::vector<std::pair<std::string, StoredClipEntry>> head,
                                                        const IndexFileStamp& stamp);
  bool validate(bool deep);
  bool attach_head(std::vector<std::pair<std::string, StoredClipEntry>> head);
  std::string_view bytes() const;
  size_t base_rank(size_t rank) const { return rank - head_.size(); }
  std::optional<size_t> base_rank_of(std::string_view key) const;

  std::shared_ptr<const Storage> storage_;
  IndexFileStamp stamp_;       // the index file described
  IndexFileStamp base_stamp_;  // the one the records in storage_ copy
  size_t base_clips_ = 0, base_pinned_ = 0, pinned_ = 0, tombs_ = 0;
  uint64_t order_off_ = 0, bykey_off_ = 0, tomb_off_ = 0;
  std::vector<uint32_t> tomb_offsets_;  // sorted by clip id
  // Clips stored after the state storage_ copies, newest first; all newer
  // than any clip there.
  std::vector<std::pair<std::string, StoredClipEntry>> head_;
};

// Removes the snapshot files of an index that goes away or aside.
void remove_index_snapshots(const fs::path& index_path);

// Writes the snapshot beside the index, replacing any other; best effort (a
// snapshot that is missing or stale only costs the next reader a parse).
void write_index_snapshot(const fs::path& index_path, std::string_view encoded);

}  // namespace qf::vault
