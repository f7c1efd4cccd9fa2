#pragma once
// A source checkout of QuillFern on this machine: a directory holding `.git`
// and a CMakeLists.txt that declares `project(quillfern`. Its builds are
// artifacts this node hands out, copies an update replaces, and the input of
// the `update` command's source build. The last one found is remembered in
// "repo.path" of the configuration directory.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qf::binaries {

// The checkout's native build directory is its root; the release build
// lands in kReleaseDir below it.
inline constexpr std::string_view kReleaseDir = "build-release";

// Candidates in order: QUILLFERN_REPO_DIR, repo.path, the working directory,
// the running executable's directory, then Source/Repos/quillfern,
// Repos/quillfern, quillfern and src/quillfern under the home directory, then
// /datadisk/Repos/quillfern; each
// is walked up to the root. The first checkout found is returned and written
// to repo.path when that held something else. Never fails.
std::optional<std::filesystem::path> find_source_repo();

// Whether `dir` itself is a checkout.
bool is_source_checkout(const std::filesystem::path& dir);

// HOME when set and not empty, else the password entry's home directory.
std::optional<std::filesystem::path> home_dir();

}  // namespace qf::binaries
