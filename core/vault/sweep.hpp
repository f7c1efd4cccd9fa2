#pragma once
// Crash litter in the blob directory that every mesh shares: blobs that no
// index names (a writer killed between its blob and its index save) and
// temporaries of the blob writers.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/vault/layout.hpp"

namespace qf::vault {

// Removes, from `paths.blobs_dir`, "<clip id>.bin" files that no index file
// of the vault directory names (every mesh's, and those a mesh deletion set
// aside) and our writers' temporaries, each only when older than a minute (a
// store in progress writes its blob just before its index). Does nothing when
// any index file there cannot be read or parsed, or a copy of a damaged index
// ("<index>.corrupt-<ms>") is kept there: a blob is never taken for litter on
// a guess. Call with the index lock of `paths` held, after its save. Returns
// the number of files removed.
size_t sweep_orphan_blobs(const VaultPaths& paths);

// The same after a store into the index whose clip ids are `saved_ids`
// (sorted): the common blob directory holds only that index's blobs and no
// temporaries, which one listing shows without reading any index, so the
// full sweep runs only when something else is there.
size_t sweep_orphan_blobs_after_store(const VaultPaths& paths, const std::vector<std::string>& saved_ids);

// The clip ids the indexes of the vault directory other than the live one
// of `paths.mesh` name (other meshes', or one a mesh deletion set aside): a
// blob file of such an id is that clip's, and a clip of this mesh under the
// same id would overwrite it. An index that cannot be read names nothing.
// One listing and one read of each other index, so callers checking many
// ids (a sync round, a commit batch) ask once.
std::unordered_set<std::string> clip_ids_held_by_other_meshes(const VaultPaths& paths);

}  // namespace qf::vault
