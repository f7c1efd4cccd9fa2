#pragma once
// The journal of a large vault: clips stored into it wait in a small file
// beside the index ("index-<mesh>\journal.json", in the index's own format)
// until a whole save of the index folds them in, so that a copy into a year
// of history writes a few kilobytes rather than the whole index. The index
// stays the file of record: every whole save takes the journal in and
// removes it, and the journal only ever holds clips newer than the index it
// was written beside.
//
// Readers look at the journal before the index: a fold renames the new
// index into place before it removes the journal, so a reader that finds no
// journal then finds the index that took it in.

#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/vault/index.hpp"
#include "core/vault/index_snapshot.hpp"

namespace qf::vault {

// Below this size a store rewrites the index itself: cheap, and it keeps the
// file of record current for every other reader.
constexpr uint64_t kJournalFromIndexBytes = 1u << 20;
// A store that would put more clips in the journal folds it instead.
constexpr size_t kMaxJournalClips = 128;
constexpr uint64_t kMaxJournalBytes = 8u << 20;

// The journal beside `index_path` ("index.json" and "index-<mesh>.json");
// empty for any other name, a journal's own among them.
fs::path index_journal_path(const fs::path& index_path);
bool is_index_journal_name(std::string_view file_name);

// What caches and snapshots name the state of an index with its journal by:
// the index's own stamp when there is no journal, otherwise a stamp no file
// has (its nanoseconds are out of range) derived from both.
IndexFileStamp index_state_stamp(const std::optional<IndexFileStamp>& index,
                                 const std::optional<IndexFileStamp>& journal);

// The state of the index at `index_path` with its journal, for watchers
// that look again only when it changed; nothing when neither file is there.
std::optional<IndexFileStamp> vault_index_state(const fs::path& index_path);

struct IndexJournal {
  VaultIndex clips;  // clips only
  // The index file the journal was written beside (its first member,
  // "index", which readers of the index format skip); while the index still
  // has that stamp, none of the journal's clips is in it.
  std::optional<IndexFileStamp> beside;
};

// The journal's text: the index format with the stamp of the index first.
std::string serialize_index_journal(const IndexJournal& journal);

// The journal's text as the reader takes it; nothing when it does not read.
std::optional<IndexJournal> parse_index_journal(std::string_view text, std::string* why = nullptr);

// The journal; nothing when there is none. An error naming the file when it
// does not read: it holds acknowledged clips, so it is never taken for empty.
Result<std::optional<IndexJournal>> read_index_journal(const fs::path& journal_path);

// Adds the journal's clips to `index`, skipping those it holds or deleted
// (a fold killed between its rename and the journal's removal leaves clips
// in both).
void merge_index_journal(VaultIndex& index, VaultIndex&& journal);

// After a whole save of the index that took the journal in: the journal goes
// (one that does not read is kept aside as "<journal>.corrupt-<ms>").
void retire_index_journal(const fs::path& index_path);

}  // namespace qf::vault
