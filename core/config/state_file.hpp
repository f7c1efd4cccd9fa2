#pragma once
// What every state file of this module shares: the read cap, whole-file
// writes that keep an unparsable predecessor, and record opening that lets
// the array form leave out trailing fields.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace qf::state {

// No state file of this module comes near this; anything larger is refused.
inline constexpr uint64_t kReadCap = 16u << 20;

// Only a regular file is read, never through a link and never blocking
// (read_own_file_capped).
Result<std::string> read_bytes(const std::filesystem::path& path);
// Also refuses text that is not valid UTF-8.
Result<std::string> read_text(const std::filesystem::path& path);

// Writes `bytes` whole over `path` (unique temporary, 0600, fsync, rename).
// When the file there does not parse (`parses` false), its bytes are kept
// beside it first; if that copy fails, nothing is written.
Status write(const std::filesystem::path& path, std::string_view bytes,
             const std::function<bool(std::string_view)>& parses);

// Record::open, except that the array form may leave out trailing fields
// (at least `min_array` given); the absent ones then count as absent keys.
// `scratch` must outlive the record.
Result<json::Record> open_record(const json::Json& v, std::string_view name,
                                 std::initializer_list<std::string_view> fields, size_t min_array, json::Json& scratch);

bool exists(const std::filesystem::path& path);

// Creates a directory that will hold state files, with every missing parent,
// each made 0700 (less the umask). Existing directories are left as they are.
Status create_dirs(const std::filesystem::path& dir);  // stat succeeds (following links)

// "Failed to <verb> <quoted path>" caused by `cause`: a failure of a file the
// user edits or names is reported with the file's path.
Error file_error(std::string_view verb, const std::filesystem::path& path, Error cause);

}  // namespace qf::state
