#pragma once
// What a pasted clip looks like on its way out: the plain or rich form of
// HTML and RTF clips, and the line endings and final newline of text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

struct ClipOutput {
  std::string converted;  // a plain-text form made of the payload
  std::string mime;
  // The payload itself when it goes out as it is: a file clip is not copied
  // once more on its way to the file (it must outlive this).
  std::optional<std::string_view> passed;
  std::string_view bytes() const { return passed ? *passed : std::string_view(converted); }
};

// HTML and RTF become plain text when asked for (`plain`), or when the strip
// setting is on for a terminal and `rich` is not; everything else is passed
// through under its primary type, as a view of `payload`.
ClipOutput select_clip_output_text(const std::vector<std::string>& mime_types, std::string_view payload, bool plain,
                                   bool rich, bool strip_in_terminals, bool terminal);

struct LineEndingOptions {
  bool normalize = false;
  bool lf = false;
  bool crlf = false;
  bool no_newline = false;
};

// The text form of a paste: invalid UTF-8 replaced, line endings converted,
// and one final line ending added unless the text already ends with one.
std::string format_pasted_text(std::string_view bytes, const LineEndingOptions& opt);

}  // namespace qf
