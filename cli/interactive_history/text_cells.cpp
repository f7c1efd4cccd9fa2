/*
 * Pads, cuts and repeats strings for table cells, measuring by UTF-8 characters rather than bytes.
 * Text already as wide as its cell comes back whole, so callers must shorten it first.
 */
#include "cli/interactive_history/text_cells.hpp"

#include "core/base/text.hpp"

namespace qf {

std::string pad_right(std::string_view s, size_t width) {
  size_t len = utf8_length(s);
  std::string r(s);
  if (len < width) r.append(width - len, ' ');
  return r;
}

std::string pad_left(std::string_view s, size_t width) {
  size_t len = utf8_length(s);
  std::string r;
  if (len < width) r.append(width - len, ' ');
  r.append(s);
  return r;
}

std::string pad_center(std::string_view s, size_t width) {
  size_t len = utf8_length(s);
  if (len >= width) return std::string(s);
  // "Size" in 11 cells leaves 7 spare: 3 go left and 4 right.
  size_t left = (width - len) / 2;
  std::string r(left, ' ');
  r.append(s);
  r.append(width - len - left, ' ');
  return r;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp;
    size_t len;
    // Advancing by the decoded length keeps the cut between characters, never inside one.
    decode_utf8(s, i, cp, len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string repeat(std::string_view s, size_t n) {
  std::string r;
  r.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) r.append(s);
  return r;
}

}  // namespace qf
