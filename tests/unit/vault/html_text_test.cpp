/*
 * Feeds short HTML and RTF strings to html_to_text under a MIME type and compares the plain text
 * that comes back, from tables of input and expected output.
 */
#include <gtest/gtest.h>

#include "core/vault/html_text.hpp"

namespace qf::vault {
namespace {

TEST(HtmlToText, Html) {
  // A closed style block loses its text, an unclosed script keeps it. Entities are decoded in one
  // pass, so &amp;lt; ends as &lt; and not as <.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"<p>Hello</p><p>World</p>", "Hello World"},
      {"Hello<br>World", "Hello World"},
      {"<b>Hel</b>lo", "Hello"},
      {"<style>p{color:red}</style>Body", "Body"},
      {"<script>var x;", "var x;"},
      {"1 < 2", "1"},
      {"&amp;lt;", "&lt;"},
      {"&#65; &lt;b&gt; &quot;q&quot; &#39;s&apos; a&nbsp;b", "&#65; <b> \"q\" 's' a b"},
      {"<HEAD><title>T</title></HEAD>x", "x"},
      {"a > b", "a > b"},
      {"<li>one</li><li>two</li>", "one two"},
      {"  lots \n\t of\xc2\xa0space  ", "lots of space"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_to_text("text/html", in), want) << in;
}

TEST(HtmlToText, Rtf) {
  const std::string doc = "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}\\f0 Hello\\par World}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {doc, "Hello World"},
      {"{\\rtf1 caf\\'e9}", "caf\xc3\xa9"},
      {"{\\rtf1 a\\{b\\}c\\\\}", "a{b}c\\"},
      {"{\\rtf1 a\\~b}", "a b"},
      {"{\\rtf1 x\\u8364 y\\-z}", "xyz"},
      {"{\\rtf1 {\\*\\generator Word;}text}", "text"},
      {"{\\rtf1 a\\tab b\\line c}", "a b c"},
      {"{\\rtf1 trailing\\", "trailing"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_to_text("application/rtf", in), want) << in;
  // RTF is recognised by its content under text/plain, even after leading spaces, while an RTF
  // type alone leaves plain words as they are.
  EXPECT_EQ(html_to_text("text/plain", "  " + doc), "Hello World");
  EXPECT_EQ(html_to_text("TEXT/RTF", "plain words"), "plain words");
}

}  // namespace
}  // namespace qf::vault
