#pragma once
// Characters as X11 key symbols, and as the quoted character literals the
// typing messages show.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qf::input {

inline constexpr uint32_t kKeysymBackSpace = 0xFF08;
inline constexpr uint32_t kKeysymTab = 0xFF09;
inline constexpr uint32_t kKeysymReturn = 0xFF0D;
inline constexpr uint32_t kKeysymEscape = 0xFF1B;
inline constexpr uint32_t kKeysymShiftL = 0xFFE1;
inline constexpr uint32_t kKeysymControlL = 0xFFE3;

// Control characters with a key of their own get it (line feed and carriage
// return both Return); other characters below U+0100 are their own key
// symbol; the rest 0x01000000 plus the code point.
uint32_t keysym_for_char(char32_t c);

// 'a', '\'', '\\', '\t', '\r', '\n', '\0', and '\u{7f}' for characters that
// are not printable.
std::string char_literal(char32_t c);

// The code points of UTF-8 text (invalid bytes become U+FFFD).
std::vector<char32_t> code_points(std::string_view text);

}  // namespace qf::input
