#pragma once
// Text rules shared by every subsystem: Unicode white-space trimming, ASCII
// and full Unicode case rules, UTF-8 checks and the quoted form of paths.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes White_Space characters at both ends. Invalid UTF-8 is left alone.
std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ASCII letters A-Z only; every other byte unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);

// Full Unicode case mapping (ICU, root locale). Input must be valid UTF-8;
// invalid sequences are replaced first.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Decodes lossily: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);
// Decodes the next code point at s[i]; on invalid input returns false and sets
// len to the length of the maximal invalid subsequence (at least 1).
bool decode_utf8(std::string_view s, size_t i, char32_t& cp, size_t& len);
void append_utf8(std::string& out, char32_t cp);
// Number of code points in valid UTF-8 (invalid bytes count one each).
size_t utf8_length(std::string_view s);

// One line of outside text (clip previews, names and ids from peers) made fit
// for a terminal: every C0 control, DEL and C1 control (U+0080-U+009F: the
// 8-bit CSI and OSC among them) becomes U+FFFD, so no escape or control
// sequence reaches the terminal; invalid UTF-8 is decoded lossily. The
// number of characters stays the same for valid UTF-8, so a text can be cut
// to a width before or after. Data written as data (paste, JSON) does not go
// through it.
std::string sanitize_for_terminal(std::string_view s);

// The quoted form of a path or text in messages: double quotes, backslash
// escapes for quotes, backslashes and non-printable characters, and "\xNN"
// for bytes that are not UTF-8.
std::string quote_str(std::string_view s);

bool is_ascii_digits(std::string_view s);
// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Spaces and tabs cut from both ends (header and request values).
std::string_view trim_space_tab(std::string_view s);

// ASCII digits with an optional leading "+", nothing else (no blanks); nothing
// when empty or over the range of uint64_t.
std::optional<uint64_t> parse_plus_u64(std::string_view s);

// The words of a text (split at White_Space characters) joined by single
// spaces: no white space at the ends, none doubled.
std::string collapse_white_space(std::string_view s);

}  // namespace qf
