#pragma once
// Index edits of one vault from concurrent callers of this process, saved
// together (group commit): whoever finds no save under way takes the index
// lock, loads the index once, applies every edit queued until then in
// arrival order and saves once; the others wait for that save. Each caller
// returns only when the save holding its edit is on disk, or with its error.
// A batch whose save fails is retried one edit at a time, so one edit that
// cannot be saved (an index grown over its cap) fails alone.
#include <filesystem>
#include <functional>
#include <vector>

#include "core/base/error.hpp"
#include "core/vault/index.hpp"

namespace qf::vault {

// Runs under the index lock on the loaded index; true when it changed it. An
// edit that fails leaves the index as it found it.
using IndexEdit = std::function<Result<bool>(VaultIndex& index)>;

// Must not be called with the index lock held (it is not re-entrant).
Status commit_index_edit(const VaultPaths& paths, const IndexEdit& edit);
// Several edits of one caller, queued together so that they share one save
// and run in this order with nothing between them; each gets its own status.
// `flush_before_save`: the edits name files written unsynced on the file
// system holding that folder (peers' blobs); the batch that holds them
// flushes it once (syncfs), after every edit of the batch and before its
// save, so concurrent callers share one flush as they share one save.
std::vector<Status> commit_index_edits(const VaultPaths& paths, const std::vector<IndexEdit>& edits,
                                       const std::filesystem::path* flush_before_save = nullptr);

}  // namespace qf::vault
