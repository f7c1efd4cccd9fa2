#pragma once
// Where the system keeps its files. Nothing is cached: the environment is read
// again at every call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/private_dir.hpp"

namespace qf {

// HOME when set and not empty, else the user's password-database entry.
std::optional<std::string> home_dir();

// QUILLFERN_CONFIG_DIR, else XDG_CONFIG_HOME/quillfern, else
// ~/.config/quillfern, else ./quillfern. Creates nothing; never fails.
std::filesystem::path resolve_config_dir();

// A private per-user directory for working files (QUILLFERN_RUNTIME_DIR, else
// XDG_RUNTIME_DIR/quillfern, else /tmp/quillfern-<uid>).
Result<std::filesystem::path> resolve_runtime_dir();

// "files" in the runtime directory, else /tmp/quillfern-files-<uid>; private.
Result<std::filesystem::path> transfer_files_dir();

// Where the desktop web engine ("quillfern-desktop") may be installed, in
// the order its starters try them: beside the running executable, a bundle
// three levels up, ~/.local/lib/quillfern, ~/.local/bin, /usr/local/bin,
// /usr/bin.
std::vector<std::filesystem::path> engine_program_candidates();

// The private directory of one clip's received files, created when missing.
// Its name is taken from the clip id, so it never leaves the transfer dir.
Result<std::filesystem::path> transfer_file_path(std::string_view clip_id);

// The directory name that transfer_file_path uses for a clip id: at most 16
// ASCII letters, digits and "-", or "clip".
std::string transfer_dir_name(std::string_view clip_id);

}  // namespace qf
