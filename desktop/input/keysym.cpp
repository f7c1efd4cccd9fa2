/*
 * Turns text into code points, and code points into the key symbols that stand for them or the
 * quoted literals that messages show. Text is split with code_points first, and each value can
 * then go to either of the other functions. None of them keeps any state.
 */
#include "desktop/input/keysym.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/unicode_data.hpp"

namespace qf::input {

// For example, U+00E9 gives 0xE9, while U+20AC gives 0x010020AC.
uint32_t keysym_for_char(char32_t c) {
  switch (c) {
    case 0x08:
      return kKeysymBackSpace;
    case 0x09:
      return kKeysymTab;
    case 0x0A:
    case 0x0D:
      return kKeysymReturn;
    case 0x1B:
      return kKeysymEscape;
    default:
      return c < 0x100 ? static_cast<uint32_t>(c) : 0x01000000u + static_cast<uint32_t>(c);
  }
}

namespace {

// The plain space is let through first because its category, the space separators, is refused
// below; a no-break space is therefore shown as an escape.
bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (unicode_char_type(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      // A combining mark alone would join the quote before it.
      return !unicode_has_binary_property(c, UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

std::string char_literal(char32_t c) {
  std::string inner;
  switch (c) {
    case U'\'':
      inner = "\\'";
      break;
    case U'\\':
      inner = "\\\\";
      break;
    case U'\t':
      inner = "\\t";
      break;
    case U'\r':
      inner = "\\r";
      break;
    case U'\n':
      inner = "\\n";
      break;
    case 0:
      inner = "\\0";
      break;
    default:
      if (printable(c))
        append_utf8(inner, c);
      else
        inner = fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  }
  return "'" + inner + "'";
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len;
    if (!decode_utf8(text, i, cp, len)) cp = 0xFFFD;
    out.push_back(cp);
    // Moves on by at least one byte, so a decode that reports length 0 cannot loop forever.
    i += std::max<size_t>(len, 1);
  }
  return out;
}

}  // namespace qf::input
