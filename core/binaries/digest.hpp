#pragma once
// SHA-256 of binaries: of bytes in memory, and of files through one
// process-wide cache keyed by path, size and modification time (the daemon
// hashes its artifacts for every manifest request).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"

namespace qf::binaries {

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// (bytes hashed, digest) of a file, read in 64 KiB pieces; the cached digest
// while the path's size and modification time are what they were.
Result<std::pair<uint64_t, std::string>> file_sha256_cached(const std::filesystem::path& path);

// Lower-case hex of any bytes.
std::string to_hex(const unsigned char* p, size_t n);

}  // namespace qf::binaries
