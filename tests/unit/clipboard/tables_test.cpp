// Pure rules: formatters, marker lookup, extension and sniffing tables, type
// classification, tag stripping, file URIs.

#include <gtest/gtest.h>

#include "desktop/clipboard/file_list.hpp"
#include "desktop/clipboard/file_output.hpp"
#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/window.hpp"
#include "core/clip_format/content_sniff.hpp"
#include "core/clip_format/format.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/clipboard_rules/sensitive.hpp"

namespace qf {
namespace {

using namespace std::string_literals;

TEST(Formatters, ByteSizes) {
  // The unit is picked from the raw byte count before rounding, so 1048575, one byte short of a
  // megabyte, stays in KB and rounds up to "1024.0 KB". Gigabytes get two decimals and are the
  // largest unit, so even UINT64_MAX is printed in GB.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},    {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"}, {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(Formatters, RelativeAges) {
  // Ages are in milliseconds and are cut down, not rounded: 59999 is still 59s and 3599999 still
  // 59m. Anything below 1000, negative ages included, reads "just now"; INT64_MIN is there because
  // negating it would overflow. Days are the last unit and keep counting.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {INT64_MIN, "just now"}, {-5, "just now"},  {0, "just now"},     {999, "just now"},
      {1000, "1s ago"},        {59999, "59s ago"}, {60000, "1m ago"},  {3599999, "59m ago"},
      {3600000, "1h ago"},     {86399999, "23h ago"}, {86400000, "1d ago"}, {864000000, "10d ago"},
  };
  for (const auto& [age, text] : cases) EXPECT_EQ(format_relative_age(age), text) << age;
}

TEST(Formatters, MarkerLookupSkipsPrimaryAndBlankValues) {
  // The first entry of the type list is never searched, so a marker standing there is ignored,
  // whether it is alone or followed by other types.
  EXPECT_FALSE(find_payload_marker_value({"x-qf-file:a.txt"}, "x-qf-file:"));
  EXPECT_FALSE(find_payload_marker_value({"x-qf-file:a.txt", "text/plain"}, "x-qf-file:"));
  // A marker whose value is only blanks does not end the search: the second entry is passed over
  // and the third gives its value, trimmed at both ends.
  EXPECT_EQ(find_payload_marker_value({"image/png", "x-qf-file:   ", "x-qf-file: b.png "}, "x-qf-file:"), "b.png");
  EXPECT_EQ(find_payload_marker_value({"image/png", "x-qf-dims:3x4"}, "x-qf-dims:"), "3x4");
  // The prefix is compared case-sensitively.
  EXPECT_FALSE(find_payload_marker_value({"image/png", "X-QF-DIMS:3x4"}, "x-qf-dims:"));
}

TEST(Extensions, FileOutputAndOverflowTables) {
  // The two tables differ in more than content. clip_file_extension compares the type as given and
  // has no entry for plain text, while overflow_extension_for_mime trims and ignores case first
  // and maps plain text to "txt". Both fall back to "bin".
  EXPECT_EQ(clip_file_extension("image/png"), "png");
  EXPECT_EQ(clip_file_extension("text/plain"), "bin");
  EXPECT_EQ(clip_file_extension("IMAGE/PNG"), "bin");  // exact match only
  EXPECT_EQ(clip_file_extension("audio/x-wav"), "wav");
  EXPECT_EQ(overflow_extension_for_mime("Image/PNG "), "png");
  EXPECT_EQ(overflow_extension_for_mime("application/pdf"), "bin");
  EXPECT_EQ(overflow_extension_for_mime(""), "bin");
  EXPECT_EQ(overflow_extension_for_mime("text/plain"), "txt");
  EXPECT_EQ(overflow_extension_for_mime("image/x-MS-bmp"), "bmp");
}

TEST(Extensions, GuessMimeFromExtension) {
  // Only the last extension counts, in any case: "a.tar.gz" is gzip, not tar. A leading dot starts
  // a hidden name, not an extension, so ".bashrc" has none. An extension byte that is not ASCII
  // must simply miss the table.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/Archive.TAR", "application/x-tar"}, {"/home/u/.bashrc", "application/octet-stream"},
      {"a.tar.gz", "application/gzip"},         {"notes", "application/octet-stream"},
      {"..", "application/octet-stream"},       {"photo.JPEG", "image/jpeg"},
      {"movie.mkv", "video/x-matroska"},        {"x.\xff", "application/octet-stream"},
      {"main.cpp", "text/plain"},               {"page.htm", "text/html"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(guess_mime_from_extension(path), mime) << path;
}

TEST(Sniffing, ImageMime) {
  const std::string png = "\x89PNG\r\n\x1a\n"s;
  // The s suffix keeps the zero bytes, which would otherwise end the string early. The ftyp
  // literals are split because "f" is a hex digit and would be swallowed by the \x1c escape. The
  // near misses mark the limits: an icon directory needs a non-zero image count, "BM" needs 14
  // bytes in all (the 13-byte text fails), and an XML prolog alone is not SVG. Markup is still
  // found after a byte order mark or leading blanks, and RTF and HTML are reported too.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {png, "image/png"},
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\0\0\0\0WEBP"s, "image/webp"},
      {"\0\0\0\x1c" "ftypavif"s, "image/avif"},
      {"II*\0"s, "image/tiff"},
      {"BM" + std::string(12, '\0'), "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"\0\0\1\0\0\0"s, std::nullopt},
      {"{\\rtf", "text/rtf"},
      {"  <!DOCTYPE HTML><html>", "text/html"},
      {"<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"<?xml version=\"1.0\"?><note/>", std::nullopt},
      {"\xEF\xBB\xBF<svg>", "image/svg+xml"},
      {"BM 13 bytes..", std::nullopt},
      {"<p>hi</p>", "text/html"},
      {"hello", std::nullopt},
  };
  for (const auto& [bytes, mime] : cases) EXPECT_EQ(sniff_image_mime(bytes), mime) << bytes;
}

TEST(Sniffing, ImageMagicAndClipboardSniff) {
  // This check is looser for BMP than the sniffers: two bytes are enough, with no minimum length.
  EXPECT_TRUE(is_image_magic("BM"));
  EXPECT_FALSE(is_image_magic("B"));
  EXPECT_TRUE(is_image_magic("MM\0*"s));
  EXPECT_FALSE(is_image_magic("\0\0\1\0\1\0"s));  // no icons
  EXPECT_FALSE(is_image_magic("\0\0\0\x1c" "ftypavif"s));
  EXPECT_EQ(sniff_clipboard_image_mime("\x89PNG\r\n\x1a\n"s), "image/png");
  // Two letters plus 11 bytes make 13, one short of the 14 that a BMP needs here; the next case
  // has exactly 14.
  EXPECT_FALSE(sniff_clipboard_image_mime("BM" + std::string(11, 'x')));
  EXPECT_EQ(sniff_clipboard_image_mime("BM" + std::string(12, 'x')), "image/bmp");
  // TIFF is known to sniff_image_mime and is_image_magic, but is not accepted as a clipboard
  // image.
  EXPECT_FALSE(sniff_clipboard_image_mime("II*\0"s));
  EXPECT_FALSE(sniff_clipboard_image_mime("\xFF\xD8"s));
}

TEST(Reader, CanonicalMime) {
  // Aliases are matched with their exact spelling, so "image/x-MS-bmp" is known and its lower-case
  // form is not. A type outside the table, plain text among them, becomes
  // application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"image/x-MS-bmp", "image/bmp"},     {"image/x-ms-bmp", "application/octet-stream"},
      {"image/jpg", "image/jpeg"},         {"image/x-inkscape-svg", "image/svg+xml"},
      {"application/rtf", "text/rtf"},     {"text/html", "text/html"},
      {"text/plain", "application/octet-stream"}, {"image/vnd.microsoft.icon", "image/x-icon"},
  };
  for (const auto& [offered, mime] : cases) EXPECT_EQ(canonical_clipboard_mime(offered), mime) << offered;
}

TEST(Sensitive, ClassifiesMarkerNamesAndFragments) {
  struct Case {
    std::vector<std::string> types;
    bool sensitive, kde;
  };
  // Names are trimmed and compared without regard to case. Some markers also count as a fragment
  // of a longer name, others only as the whole name. The KDE flag is narrower than the sensitive
  // one: "my-passwordManagerHint-v2" is sensitive through its fragment but is not the KDE hint.
  const std::vector<Case> cases = {
      {{"text/plain", "UTF8_STRING"}, false, false},
      {{" X-KDE-PASSWORDMANAGERHINT "}, true, true},
      {{"text/plain", "application/x-kde-passwordManagerHint"}, true, true},
      {{"org.nspasteboard.ConcealedType"}, true, false},
      {{"org.nspasteboard.TransientType"}, true, false},
      {{"org.nspasteboard.AutoGeneratedType"}, true, false},
      {{"com.agilebits.onepassword"}, true, false},
      {{"ExcludeClipboardContentFromMonitorProcessing"}, true, false},
      {{"canincludeinclipboardhistory"}, true, false},
      {{"CanUploadToCloudClipboard"}, true, false},
      {{"clipboard viewer ignore"}, true, false},
      {{"x-CanUploadToCloudClipboard-y"}, false, false},  // whole name only
      {{"foo/org.nspasteboard.TransientType.bar"}, true, false},
      {{"my-passwordManagerHint-v2"}, true, false},
      {{"pre.com.agilebits.onepassword.x"}, true, false},
      {{"xExcludeClipboardContentFromMonitorProcessingx"}, true, false},
      {{"x.nspasteboard.concealedtype"}, true, false},
      {{"x.nspasteboard.autogeneratedtype"}, true, false},
      // A KDE hint later in the list still sets the flag.
      {{"org.nspasteboard.ConcealedType", "text/plain", "x-kde-passwordManagerHint"}, true, true},
      {{"", "  "}, false, false},
  };
  for (const auto& c : cases) {
    auto r = classify_clipboard_types(c.types);
    // The first type labels a failure, so each case must list at least one.
    EXPECT_EQ(r.sensitive, c.sensitive) << c.types[0];
    EXPECT_EQ(r.kde_hint, c.kde) << c.types[0];
  }
}

TEST(Sensitive, TestVariableAnswersWithoutTools) {
  // No display and no tools: only the variable can answer.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // The variable holds either a boolean word, trimmed and in any case, or a comma-separated type
  // list that is classified like a real one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {" TRUE ", true}, {"1", true}, {"0", false}, {"False", false},
      {"text/plain,org.nspasteboard.ConcealedType", true}, {"text/plain", false}, {"", false},
  };
  for (const auto& [value, sensitive] : cases) {
    ::setenv("QUILLFERN_TEST_SENSITIVE_CLIPBOARD", value.c_str(), 1);
    EXPECT_EQ(is_clipboard_sensitive(), sensitive) << value;
  }
  ::unsetenv("QUILLFERN_TEST_SENSITIVE_CLIPBOARD");
  // With the variable gone and no display to ask, the answer is "not sensitive".
  EXPECT_FALSE(is_clipboard_sensitive());
}

TEST(TagPrefix, Strip) {
  // A tag must open the text, after an optional byte order mark, blanks and quotes, and its name
  // holds 1 to 24 characters; 25 are refused, as is a dot. In the second case the prefix, the
  // closing quote and the dash all go, leaving "x y". In the third a blank precedes the quote, so
  // it belongs to the text and stays. A tag with nothing after it gives no result, not an empty
  // one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[clip-1]: hello", "hello"},
      {"\xEF\xBB\xBF  '\"[a_b]\" - x y ", "x y"},
      {"[a_b] \"- x", "\"- x"},
      {"[tag]hello", "hello"},
      {"[" + std::string(24, 'a') + "] ok", "ok"},
      {"[" + std::string(25, 'a') + "] ok", std::nullopt},
      {"[a.b] ok", std::nullopt},
      {"[] ok", std::nullopt},
      {"[tag]:   ", std::nullopt},
      {"[tag ok", std::nullopt},
      {"hello [tag] x", std::nullopt},
      {"[ spaced ] : v", "v"},
  };
  for (const auto& [text, out] : cases) EXPECT_EQ(strip_clip_tag_prefix(text), out) << text;
}

TEST(FileList, UrisAndListFormats) {
  EXPECT_EQ(file_uri_for_path("/tmp/a b.txt"), "file:///tmp/a%20b.txt");
  // Escaping works on UTF-8 bytes, so é becomes two escapes, %C3%A9, while the punctuation here
  // stays as it is.
  EXPECT_EQ(file_uri_for_path("/x/é~@:_-.y"), "file:///x/%C3%A9~@:_-.y");
  // Relative paths are made absolute first: a URI is read without our cwd.
  ::chdir("/tmp");
  EXPECT_EQ(file_uri_for_path("rel/x"), "file:///tmp/rel/x");
  std::vector<std::filesystem::path> two = {"/a", "/b c"};
  // The three formats end differently: the GNOME text has no final newline, the URI list closes
  // each entry with CRLF, and the plain list keeps the paths unescaped.
  EXPECT_EQ(gnome_copied_files_text(two), "copy\nfile:///a\nfile:///b%20c");
  EXPECT_EQ(uri_list_text(two), "file:///a\r\nfile:///b%20c\r\n");
  EXPECT_EQ(plain_path_list(two), "/a\n/b c");
}

TEST(FileList, ExistingPathsOnly) {
  // The verbs, the comment, the blank line and the missing file are dropped. A bare path is
  // percent-decoded as well (%74 is "t"), so the last line also names /tmp, and duplicates are
  // kept.
  auto paths = existing_paths_in_file_list("copy\n# comment\n\nfile:///tmp\r\nfile:///nonexistent-qf-x\ncut\n/%74mp\n");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/tmp");
  EXPECT_EQ(paths[1], "/tmp");
}

TEST(Window, DescriptionRules) {
  EXPECT_TRUE(description_is_terminal("wm_class(string) = \"st-256color\", \"st-256color\""));
  EXPECT_TRUE(description_is_terminal("wm_class(string) = \"st\", \"st\""));
  // The title "test" contains "st" but must not make a terminal.
  EXPECT_FALSE(description_is_terminal("wm_class(string) = \"gedit\", \"gedit\"\nwm_name(string) = \"test\""));
  // File managers, by contrast, are also matched by words in the title.
  EXPECT_TRUE(description_is_file_manager("wm_name(utf8_string) = \"about nautilus - firefox\""));
  EXPECT_TRUE(is_panel_or_own_window("wm_class(string) = \"xfce4-panel\", \"xfce4-panel\""));
  EXPECT_EQ(source_app_label_for(std::nullopt), "Desktop");
  EXPECT_EQ(source_app_label_for("wm_class(string) = \"konsole\", \"konsole\""), "Terminal");
  // Tilix keeps its own name, whereas konsole gets the general label.
  EXPECT_EQ(source_app_label_for("wm_class(string) = \"tilix\", \"tilix\""), "Tilix");
  // The label comes from the second class string, the first being only the instance name.
  EXPECT_EQ(source_app_label_for("wm_class(string) = \"navigator\", \"firefox\""), "Firefox");
  EXPECT_EQ(source_app_label_for("wm_class(string) = \"xfdesktop\", \"xfdesktop\""), "Desktop");
  // Capitalising must handle a first letter of more than one byte.
  EXPECT_EQ(source_app_label_for("wm_class(string) = \"inkscape\", \"élan\""), "Élan");
  EXPECT_EQ(source_app_label_for("wm_name(string) = \"x\""), "Desktop");
}

TEST(FileNames, OrdinaryLastComponent) {
  // Backslashes separate components too, even on Linux; a path without an ordinary name at its end
  // gives no result.
  EXPECT_EQ(ordinary_last_component("a\\b\\c.txt"), "c.txt");
  EXPECT_EQ(ordinary_last_component("../../x.txt"), "x.txt");
  EXPECT_FALSE(ordinary_last_component(".."));
  EXPECT_FALSE(ordinary_last_component("/"));
  EXPECT_FALSE(ordinary_last_component("."));
}

}  // namespace
}  // namespace qf
