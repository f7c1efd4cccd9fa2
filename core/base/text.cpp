/*
 * Handles text as raw bytes and decodes it one code point at a time where Unicode matters. Most of
 * the scanning loops rest on decode_utf8, which sets a length of at least 1 even on failure, so a
 * caller can step over bad bytes and still reach the end. The trim functions return views into the
 * caller's bytes, while the converting functions build new strings. ICU is reached only for case
 * mapping and for classing non-ASCII characters.
 */
#include "core/base/text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/unicode_data.hpp"

namespace qf {

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The index must be below s.size(), since the lead byte is read unchecked. On failure cp is left
// unset, so callers must test the result before they look at it.
bool decode_utf8(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  size_t need;
  char32_t c;
  // These bounds apply to the next byte only. After E0 and F0 a raised lower bound refuses
  // overlong forms; after ED a lowered upper bound refuses surrogates, and after F4 values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return false;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char b = byte(i + k);
    if (b < lo || b > hi) break;
    // Only the second byte has a special range; later ones take the full 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    // Each step adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  if (k <= need) {
    // For E2 82 41 this gives 2, so the 41 is decoded afresh as "A".
    len = k;  // the maximal invalid subsequence: lead plus the valid continuations seen
    return false;
  }
  cp = c;
  len = need + 1;
  return true;
}

// No range check is made: the caller must pass a valid code point, not a surrogate. U+00E9, for
// example, becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len;
    if (!decode_utf8(s, i, cp, len) || !is_unicode_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t len;
    // The length test catches stray continuation bytes: for 20 80 the step back lands on the
    // space, but its length of 1 does not reach the end, so nothing is cut.
    if (!decode_utf8(s, start, cp, len) || start + len != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

static char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so a difference in size settles it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && eq_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

std::string unicode_lower(std::string_view s) {
  // ASCII text lower-cases to ASCII under the root locale; leaving ICU out
  // of it spares every command (mesh names pass through here) ICU's start.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(s);
  // The text is copied for repair only when it is invalid.
  return is_valid_utf8(s) ? unicode_case_lower(s) : unicode_case_lower(utf8_lossy(s));
}

std::string unicode_upper(std::string_view s) {
  return is_valid_utf8(s) ? unicode_case_upper(s) : unicode_case_upper(utf8_lossy(s));
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (!decode_utf8(s, i, cp, len)) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (decode_utf8(s, i, cp, len))
      out.append(s.substr(i, len));
    else
      out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

std::string sanitize_for_terminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    // The decode comes first because cp is unset when it fails. Tab and newline are below 0x20, so
    // they are replaced as well.
    bool shown = decode_utf8(s, i, cp, len) && cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F);
    if (shown)
      out.append(s.substr(i, len));
    else
      out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    size_t len;
    // The result can be ignored because len is set either way; the count equals the number of
    // characters utf8_lossy would give.
    decode_utf8(s, i, cp, len);
    i += len;
  }
  return n;
}

static bool needs_escape(char32_t cp) {
  // ASCII's classes are fixed: only C0 controls and DEL are among those
  // below. Paths are mostly ASCII, and ICU is loaded only for the rest.
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  switch (unicode_char_type(cp)) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_UNASSIGNED: case U_PRIVATE_USE_CHAR:
    case U_SURROGATE: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string quote_str(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (!decode_utf8(s, i, cp, len)) {
      // Each byte of the bad sequence is written out, so E2 82 becomes \xe2\x82 and no byte is
      // lost.
      for (size_t k = 0; k < len; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
      i += len;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_escape(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else
          out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  std::string piece;
  // Ends the current word. An empty piece means a run of blanks or leading white space and adds
  // nothing, so "  a \t b " gives "a b".
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (decode_utf8(s, i, cp, len) && is_unicode_white_space(cp))
      flush();
    else
      piece.append(s.substr(i, len));
    i += len;
  }
  // The last word may have no white space after it to trigger the flush.
  flush();
  return out;
}

std::string_view trim_space_tab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_plus_u64(std::string_view s) {
  // One sign at most is removed: "++5" fails on the second, and "+" alone is refused as empty.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a final 5 still fits, giving the maximum, while a final 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace qf
