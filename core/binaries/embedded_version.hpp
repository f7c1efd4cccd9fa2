#pragma once
// The version an executable or package on disk carries, found without
// running it: the digits after one of the marker texts our builds hold
// ("QuillFern v0.13.0" in the version banner), or the product version of a
// Windows version resource.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qf::binaries {

// "1.2.3" or nothing (unreadable, empty, no qualifying version). Results are
// cached per path while its size and modification time stay the same.
std::optional<std::string> read_binary_version(const std::filesystem::path& path);

// The scan itself, over bytes in memory.
std::optional<std::string> scan_binary_version(std::string_view bytes);

}  // namespace qf::binaries
