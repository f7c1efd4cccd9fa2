#pragma once
// Saving a clip's bytes as a file for the user or for the desktop.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

// "png", "html", ... by exact MIME; "bin" for anything else, text/plain too.
std::string clip_file_extension(std::string_view mime);

// Writes the payload as a new file in `dir` and returns its path. The name is
// the hint's last component when it is an ordinary name, else
// "quillfern-<short id>.<ext>". An existing file is never overwritten: the
// next free "name (1).ext", "name (2).ext"... is taken. A missing `dir` is
// created private; an existing one is used as it is.
Result<std::filesystem::path> write_clip_to_file(std::string_view clip_id, std::string_view payload,
                                                 std::string_view mime,
                                                 const std::optional<std::string>& name_hint,
                                                 const std::filesystem::path& dir);

// The file the user named with --out FILE: missing parents are created
// private, an existing file is replaced (whole, through a temporary).
Status write_named_output_file(const std::filesystem::path& path, std::string_view bytes);

// A clip's bytes in an open file of ours rather than in memory: written
// out in the kernel (copy_file_range where the file systems allow), or,
// when `movable`, taken whole by a rename of `path` where it is on the same
// file system as the destination (`moved` then says so; the caller no
// longer owns that name).
struct OutputFile {
  int fd = -1;
  uint64_t size = 0;
  std::filesystem::path path;
  bool movable = false;
  bool moved = false;
};
Result<std::filesystem::path> write_clip_to_file(std::string_view clip_id, OutputFile& from, std::string_view mime,
                                                 const std::optional<std::string>& name_hint,
                                                 const std::filesystem::path& dir);
Status write_named_output_file(const std::filesystem::path& path, OutputFile& from);

// The last component of a name after backslashes became slashes, when it is
// an ordinary name (not empty, ".", ".." or a root).
std::optional<std::string> ordinary_last_component(std::string_view name);

}  // namespace qf
