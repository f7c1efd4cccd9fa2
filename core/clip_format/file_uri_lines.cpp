/*
 * Pulls entries out of a file-list text one at a time, with the caller's view as the cursor
 * between calls.
 */
#include "core/clip_format/file_uri_lines.hpp"

#include "core/base/text.hpp"

namespace qf {

std::optional<std::string> next_file_uri_line(std::string_view& rest) {
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline empties the view, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#' || line == "copy" || line == "cut") continue;
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace qf
