#pragma once
// Clearing what an earlier daemon of the same user left at an IPC path.

#include <filesystem>

#include "core/base/error.hpp"

namespace qf {

// Nothing there is fine; a socket or symbolic link of ours is unlinked;
// anything else (another user's entry, a file, a directory) is refused.
Status remove_stale_ipc_socket(const std::filesystem::path& path);

}  // namespace qf
