#pragma once
// The newest-first order of an index's clips as pointers into the index: for
// readers that walk a large index once (a SyncClips answer), where
// newest_first_of copies every entry first.
#include <vector>

#include "core/vault/index.hpp"

namespace qf::vault {

// The order of newest_first_of (timestamp descending, then clip id
// descending); the pointers live as long as `index` does.
std::vector<const StoredClipEntry*> newest_first_pointers(const VaultIndex& index);

}  // namespace qf::vault
