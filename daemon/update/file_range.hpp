#pragma once
// A byte range of a local file, for the binary routes of the front end and
// the binary ids of the mesh service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace qf::update {

// The bytes from `offset`: `length` of them when the file holds that many,
// else up to its end; nothing at or past the end.
Result<std::string> read_file_range(const std::filesystem::path& path, uint64_t offset,
                                    std::optional<uint64_t> length);

}  // namespace qf::update
