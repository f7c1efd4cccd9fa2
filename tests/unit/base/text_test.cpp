#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/unicode_data.hpp"

namespace qf {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  /srv/qf  ", "/srv/qf"},
      {"\t\n\v\f\r x \u00a0", "x"},
      {"\u3000\u2009mesh\u205f\u0085", "mesh"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"   ", ""},
      {"a b", "a b"},
      {"\xff ", "\xff"},  // invalid bytes are kept, trailing space still goes
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \u2028 "));
}

TEST(Text, CaseRules) {
  EXPECT_EQ(ascii_lower("ÄBC-Def"), "Äbc-def");
  EXPECT_TRUE(eq_ignore_ascii_case("PEERS.JSON", "peers.json"));
  EXPECT_FALSE(eq_ignore_ascii_case("Ä", "ä"));
  EXPECT_EQ(unicode_lower("ÄBC ΟΔΟΣ"), "äbc οδος");  // final sigma
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  // ASCII text takes a path of its own; it must agree with ICU's root rules.
  EXPECT_EQ(unicode_lower("Work-MESH_2 \t~Z@[`{"), "work-mesh_2 \t~z@[`{");
  EXPECT_EQ(unicode_lower(""), "");
  EXPECT_EQ(unicode_lower("WORK\xC4"), "work\xEF\xBF\xBD");  // invalid byte: replaced, then lowered
  EXPECT_EQ(unicode_upper("straße ǆ ﬁ"), "STRASSE Ǆ FI");  // mappings that change the length
  EXPECT_EQ(unicode_upper("i"), "I");                        // root rules, not Turkish
  EXPECT_EQ(unicode_upper("x\xC4"), "X\xEF\xBF\xBD");
  // Longer than the input's room, to take the second attempt at mapping.
  EXPECT_EQ(unicode_upper(std::string(3000, 'a') + "ß"), std::string(3000, 'A') + "SS");
}

TEST(Text, LossyUtf8GivesOneReplacementPerMaximalInvalidSubsequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"a\xffz", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD"},          // truncated 3-byte sequence: one replacement
      {"\xe2\x82x", "\uFFFDx"},
      {"\xf0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong lead: each byte on its own
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
  EXPECT_TRUE(is_valid_utf8("żółw"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
}

TEST(Text, TerminalTextCarriesNoControlCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ★ text", "plain ★ text"},
      {"\x1b]0;title\x07 after", "\uFFFD]0;title\uFFFD after"},  // OSC: the window title
      {"\x1b[2J\x1b[31mred", "\uFFFD[2J\uFFFD[31mred"},         // CSI: clear, colour
      {"\u009b2J \u009d0;t\u009c", "\uFFFD2J \uFFFD0;t\uFFFD"},    // C1 CSI, OSC, ST
      {std::string("a\tb\rc\nd\0e\x7f", 10), "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFD"},
      {"\u0080\u009f\u00a0", "\uFFFD\uFFFD\u00a0"},  // C1 ends at U+009F
      {"raw \x9b byte", "raw \uFFFD byte"},           // not UTF-8: one replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_for_terminal(c.in), c.out) << quote_str(c.in);
    if (is_valid_utf8(c.in)) {
      EXPECT_EQ(utf8_length(sanitize_for_terminal(c.in)), utf8_length(c.in));
    }
  }
}

TEST(Text, QuotedFormOfPaths) {
  EXPECT_EQ(quote_str("/tmp/a b"), "\"/tmp/a b\"");
  EXPECT_EQ(quote_str("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_str("l\nt\t"), "\"l\\nt\\t\"");
  EXPECT_EQ(quote_str("\x01"), "\"\\u{1}\"");
  EXPECT_EQ(quote_str("x\xffy"), "\"x\\xffy\"");
  EXPECT_EQ(quote_str("żółw"), "\"żółw\"");
  EXPECT_EQ(quote_str("a\u00a0b\u200e"), "\"a\\u{a0}b\\u{200e}\"");
  // ASCII is decided without ICU; it must escape what ICU's classes say.
  for (char32_t cp = 1; cp < 0x80; ++cp) {
    if (cp == '"' || cp == '\\' || cp == '\n' || cp == '\r' || cp == '\t') continue;
    auto type = unicode_char_type(cp);
    bool escaped = cp != ' ' && (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED ||
                                 type == U_PRIVATE_USE_CHAR || type == U_SURROGATE || type == U_LINE_SEPARATOR ||
                                 type == U_PARAGRAPH_SEPARATOR || type == U_SPACE_SEPARATOR);
    std::string c(1, static_cast<char>(cp));
    EXPECT_EQ(quote_str(c), escaped ? fmt::format("\"\\u{{{:x}}}\"", static_cast<uint32_t>(cp)) : "\"" + c + "\"")
        << static_cast<uint32_t>(cp);
  }
}

}  // namespace
}  // namespace qf
