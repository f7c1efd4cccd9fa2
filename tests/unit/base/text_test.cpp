#include <gtest/gtest.h>

#include "core/base/text.hpp"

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

TEST(Text, QuotedFormOfPaths) {
  EXPECT_EQ(quote_str("/tmp/a b"), "\"/tmp/a b\"");
  EXPECT_EQ(quote_str("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_str("l\nt\t"), "\"l\\nt\\t\"");
  EXPECT_EQ(quote_str("\x01"), "\"\\u{1}\"");
  EXPECT_EQ(quote_str("x\xffy"), "\"x\\xffy\"");
  EXPECT_EQ(quote_str("żółw"), "\"żółw\"");
}

}  // namespace
}  // namespace qf
