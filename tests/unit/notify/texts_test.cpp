// The texts of clip notifications and the notification id table.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/vault/bundle.hpp"
#include "desktop/notify/clip_notifications.hpp"
#include "desktop/notify/id_table.hpp"

namespace qf::notify {
namespace {

// The first line that has text is used, runs of whitespace become one space, and the Unicode
// spaces U+2003 and U+00A0 count as whitespace too. The dots come on top of the limit: 31 letters
// at limit 30 give 30 letters and "...".
TEST(PreviewFirstLine, Table) {
  const std::string e31 = [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += "é";
    return s;
  }();
  // Each é takes two bytes in UTF-8, so 60 bytes are 30 characters. The e31 case fails if the
  // limit counts bytes.
  const std::string e30 = e31.substr(0, 60);
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"\n \t\n  Hello   big\tworld  \nlater", 30, "Hello big world"},
      {std::string(30, 'a'), 30, std::string(30, 'a')},
      {std::string(31, 'a'), 30, std::string(30, 'a') + "..."},
      {e31, 30, e30 + "..."},
      {"", 30, ""},
      {" \t\r\n  \n", 30, ""},
      {"line one\r\nline two", 30, "line one"},
      {"\xe2\x80\x83 spaced\xc2\xa0out \n", 60, "spaced out"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_first_line(c.text, c.limit), c.want) << c.text;
}

// Valid text of type text/plain, or of no type, is previewed; the type match is case-sensitive, so
// Text/plain gets the type and size form. File lists name three files and count the rest, so five
// give "+2 more". A path without a usable last part, such as /a/.., is shown whole.
TEST(ClipSentBody, Table) {
  // Sent below as text/plain, so the bundle has to be recognised by its content. The broken one
  // has the right type but falls back to type and size.
  const std::string bundle = vault::encode_file_bundle({{"notes.txt", "n"}, {"b.png", "b"}});
  struct Case {
    std::string mime;
    std::string payload;
    std::string want;
  } cases[] = {
      {"text/plain", "", "Copied text to default\n"},
      {"text/plain", "  first line  \nsecond", "Copied text to default\nfirst line"},
      {"", "bare", "Copied text to default\nbare"},
      {"image/png", std::string(2048, '\x01'), "Copied [ image/png (2.0 KB) ] to default"},
      {"text/uri-list",
       "file:///home/u/a.txt\nfile:///home/u/b.txt\n# c\nfile:///home/u/c.txt\nfile:///home/u/d.txt\nfile:///home/u/e.txt\n",
       "Copied [ 5 files ] to default\na.txt, b.txt, c.txt, +2 more"},
      {"x-special/gnome-copied-files", "copy\nfile://file:///tmp/dir/\n", "Copied [ 1 files ] to default\ndir"},
      {"text/uri-list", "file:///\nfile:///a/..\n", "Copied [ 2 files ] to default\n/, /a/.."},
      {"text/uri-list", "\n# nothing\n", "Copied [ 0 files ] to default\n"},
      {"text/plain", "\xff\xfe", "Copied [ text/plain (2 B) ] to default"},
      {"text/uri-list", "\xff", "Copied [ text/uri-list (1 B) ] to default"},
      {"text/plain", bundle, "Copied [ Files ] to default\nnotes.txt, b.png (2 files)"},
      {"application/x-quillfern-files", "QFFILES1 but broken",
       "Copied [ application/x-quillfern-files (19 B) ] to default"},
      {"Text/plain", "hi", "Copied [ Text/plain (2 B) ] to default"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_sent_body("Copied", c.mime, c.payload, "default"), c.want) << c.mime;
  EXPECT_EQ(clip_sent_body("Cut", "text/plain", "x", "work"), "Cut text to work\nx");
}

TEST(ClipNotification, Fields) {
  DesktopNotification n = build_clip_notification("Clip from ann", "hello", "ann", "work", "c-1");
  // A flat list of key and label pairs, so three actions make six strings.
  EXPECT_EQ(n.actions, (std::vector<std::string>{"copy", "Copy", "pin", "Pin", "delete", "Delete"}));
  ASSERT_TRUE(n.context);
  EXPECT_EQ(n.context->peer_id, "ann");
  EXPECT_EQ(n.context->mesh, "work");
  EXPECT_EQ(n.context->clip_id, "c-1");
  EXPECT_EQ(n.timeout_ms, 6000);
  EXPECT_EQ(n.replaces_id, 0u);
  // The reply is a separate flag and not a fourth pair, since whether it can be shown depends on
  // the server's capabilities.
  EXPECT_TRUE(n.offer_reply);
}

TEST(NotificationIdTable, ReplaceKeepsTheCountAndTheSmallestIdGoesFirst) {
  // Recorded in an order that is not the ids' order.
  remember_notification_clip(4294967295u, {"last", "m", "p"});
  // Ids 200 down to 74 make 127 entries, and the one above brings the table to its limit of 128.
  for (uint32_t id = 200; id > 73; --id) remember_notification_clip(id, {fmt::format("c{}", id), "m", "p"});
  ASSERT_EQ(notification_clip_count(), 128u);
  remember_notification_clip(150, {"replaced", "m", "p"});
  EXPECT_EQ(notification_clip_count(), 128u);
  EXPECT_EQ(lookup_notification_clip(74)->clip_id, "c74");  // nothing evicted by a replace
  EXPECT_EQ(lookup_notification_clip(150)->clip_id, "replaced");

  // The table is full, so the smallest id held, 74, makes room. It goes before 7 is added, or 7
  // itself would be the smallest and be lost at once.
  remember_notification_clip(7, {"new", "m", "p"});
  EXPECT_EQ(notification_clip_count(), 128u);
  EXPECT_EQ(lookup_notification_clip(74), std::nullopt);
  // Now 7 is the smallest and goes, although it was the latest one added: eviction follows the id,
  // not the age.
  remember_notification_clip(8, {"newer", "m", "p"});
  EXPECT_EQ(lookup_notification_clip(7), std::nullopt);
  // The larger ids push out the older small ones and then each other, leaving 1073 to 1199 beside
  // the largest id, which was recorded first.
  for (int i = 0; i < 200; ++i) remember_notification_clip(static_cast<uint32_t>(1000 + i), {"x", "m", "p"});
  EXPECT_EQ(lookup_notification_clip(4294967295u)->clip_id, "last");

  forget_notification_clip(12345);  // never recorded
  EXPECT_EQ(notification_clip_count(), 128u);
  forget_notification_clip(4294967295u);
  EXPECT_EQ(lookup_notification_clip(4294967295u), std::nullopt);
}

}  // namespace
}  // namespace qf::notify
