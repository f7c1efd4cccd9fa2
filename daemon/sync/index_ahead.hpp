#pragma once
// A vault index read on the blocking pool ahead of its use, one read in
// flight per index: the loop starts it while it waits to begin, a round
// while its channel opens. On a daemon's first round the read is a parse of
// the whole file (a quarter second for 10,000 clips on a busy machine).
#include <future>
#include <memory>

#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"

namespace qf::sync {

using SharedIndex = std::shared_ptr<const vault::VaultIndex>;

// The index as the process's cache holds it (nothing when it cannot be
// read): a read of it still under way is shared, a finished one is done
// again (a cheap check of the file when it has not changed).
std::shared_future<SharedIndex> read_index_ahead(const vault::VaultPaths& paths);

}  // namespace qf::sync
