#pragma once
// Walking the lines of a file-list text (text/uri-list, or the
// x-special/gnome-copied-files form that starts with "copy" or "cut").

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Returns the next usable line (trimmed; empty lines, "#" comments and the
// words "copy" and "cut" skipped) and advances `rest` past it; nothing at the
// end of the text.
std::optional<std::string> next_file_uri_line(std::string_view& rest);

}  // namespace qf
