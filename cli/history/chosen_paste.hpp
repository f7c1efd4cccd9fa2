#pragma once
// Pasting the clip picked in the terminal browser: clipboard, then files into
// the current directory, a binary clip as a file, or text on standard output.

#include <filesystem>
#include <string>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"

namespace qf {

rt::Task<Status> paste_chosen_clip(std::filesystem::path config_dir, std::string mesh, vault::VaultPaths paths,
                                   std::string clip_id);

// True when every path lies inside `dir`, compared by path components.
bool all_paths_inside(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& dir);

}  // namespace qf
