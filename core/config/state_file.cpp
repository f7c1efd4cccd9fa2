/*
 * Reads and replaces state files whole, and opens the JSON records inside them. A write first
 * reads what is on disk and passes it to the caller's parse check, so content that fails the check
 * is copied aside before the new bytes take its place. These functions take no lock themselves; a
 * caller that reads, changes and writes back holds one across those steps.
 */
#include "core/config/state_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"

namespace qf::state {

Result<std::string> read_bytes(const fs::path& path) { return read_own_file_capped(path, kReadCap); }

Result<std::string> read_text(const fs::path& path) {
  QF_TRY(bytes, read_bytes(path));
  if (!is_valid_utf8(bytes)) return Error("stream did not contain valid UTF-8");
  return bytes;
}

Status write(const fs::path& path, std::string_view bytes, const std::function<bool(std::string_view)>& parses) {
  // An empty or blank file holds nothing worth keeping.
  if (auto old = read_bytes(path); old && !is_blank(*old) && !parses(*old)) {
    if (auto kept = preserve_corrupt_file(path, "it does not parse"); !kept)
      return Error(fmt::format("Refusing to overwrite {}: a copy of it could not be kept", quote_str(path.native())),
                   kept.error());
  }
  return write_file_atomic(path, bytes, 0600);
}

Result<json::Record> open_record(const json::Json& v, std::string_view name,
                                 std::initializer_list<std::string_view> fields, size_t min_array,
                                 json::Json& scratch) {
  // Pairs the given values with the field names in order: for fields monitor, x, y the array
  // ["DP-1", 10] becomes an object with monitor and x. Arrays of full length or more, or shorter
  // than min_array, go to Record::open unchanged.
  if (v.is_array() && v.size() < fields.size() && v.size() >= min_array) {
    scratch = json::Json::object();
    size_t i = 0;
    for (auto f : fields) {
      if (i == v.size()) break;
      scratch[std::string(f)] = v[i++];
    }
    return json::Record::open(scratch, name, fields);
  }
  return json::Record::open(v, name, fields);
}

bool exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status create_dirs(const fs::path& dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
  fs::path parent = dir.parent_path();
  // The root directory is its own parent, which ends the recursion.
  if (!parent.empty() && parent != dir) QF_CHECK(create_dirs(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved before the stat below can change errno. EEXIST with a directory in place means another
    // process made it in the meantime, which counts as success.
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::from_errno(err);
  }
  return {};
}

Error file_error(std::string_view verb, const fs::path& path, Error cause) {
  return Error(fmt::format("Failed to {} {}", verb, quote_str(path.native())), std::move(cause));
}

}  // namespace qf::state
