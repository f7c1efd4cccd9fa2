/*
 * Checks the two pure steps between a stored clip and what a paste prints. One picks which text of
 * a clip to use, from its type list, the plain and rich options, the strip setting and whether
 * output goes to a terminal. The other fixes line endings and the final newline. Both are driven
 * by tables and need no vault or runtime.
 */
#include "cli/clip_commands/paste_output.hpp"

#include <gtest/gtest.h>

#include "core/vault/markers.hpp"

namespace qf {
namespace {

TEST(FormatPastedText, LineEndingsAndFinalNewline) {
  struct Case {
    std::string in;
    LineEndingOptions opt;
    std::string want;
  };
  // A final newline is added only when the text does not already end in a break, and a lone CR
  // counts as one, so "x\r" stays as it is. Empty text still gets its newline. The byte 0xff is
  // not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"a\r\nb\rc", {}, "a\r\nb\rc\n"},
      {"a\r\nb\rc", {.lf = true}, "a\nb\nc\n"},
      {"a\r\nb\rc", {.crlf = true}, "a\r\nb\r\nc\r\n"},
      {"a\r\nb\rc", {.normalize = true, .crlf = true}, "a\nb\nc\r\n"},
      {"a\r\nb\rc", {.normalize = true}, "a\nb\nc\n"},
      {"", {}, "\n"},
      {"", {.crlf = true}, "\r\n"},
      {"", {.no_newline = true}, ""},
      {"x\n", {}, "x\n"},
      {"x\r", {}, "x\r"},
      {"x", {.no_newline = true}, "x"},
      {"\xff", {}, "\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_pasted_text(c.in, c.opt), c.want) << c.in;
}

TEST(SelectClipOutputText, PlainOrRich) {
  const std::string html = "<b>Hel</b>lo";
  // The companion differs on purpose from "Hello", the text the markup converts to, so the result
  // shows which source was used.
  const std::vector<std::string> with_companion = {"text/html", "text/plain",
                                                   "x-qf-plain-b64:" + vault::base64_encode("Companion")};
  const std::vector<std::string> bare = {"text/html"};
  struct Case {
    std::vector<std::string> mimes;
    bool plain, rich, strip, terminal;
    std::string want_bytes, want_mime;
  };
  const Case cases[] = {
      // The strip setting in a terminal prefers the stored companion text.
      {with_companion, false, false, true, true, "Companion", "text/plain"},
      {with_companion, false, true, true, true, html, "text/html"},
      {with_companion, false, false, false, true, html, "text/html"},
      {with_companion, true, false, false, false, "Companion", "text/plain"},
      {with_companion, false, false, true, false, html, "text/html"},
      // No companion: converted from the markup.
      {bare, true, false, false, false, "Hello", "text/plain"},
      // A primary type that only matches ignoring case is read as text.
      {{"TEXT/HTML"}, true, false, false, false, html, "text/plain"},
      {{}, true, false, false, false, html, "text/plain"},
      {{"image/png"}, true, false, true, true, html, "image/png"},
  };
  for (const auto& c : cases) {
    auto out = select_clip_output_text(c.mimes, html, c.plain, c.rich, c.strip, c.terminal);
    EXPECT_EQ(out.bytes(), c.want_bytes);
    EXPECT_EQ(out.mime, c.want_mime);
  }
}

TEST(SelectClipOutputText, CompanionThatIsNotUtf8FallsBackToMarkup) {
  // The marker decodes as base64, but the bytes ff fe are not UTF-8, so the companion is passed
  // over and the markup is converted instead.
  const std::vector<std::string> mimes = {"text/html", "x-qf-plain-b64:" + vault::base64_encode("\xff\xfe")};
  auto out = select_clip_output_text(mimes, "<i>x</i>", true, false, false, false);
  EXPECT_EQ(out.bytes(), "x");
}

}  // namespace
}  // namespace qf
