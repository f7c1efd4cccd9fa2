// Key symbols, character literals, layout detection and the keymap built
// with the real libxkbcommon and xkb-data.
#include <gtest/gtest.h>

#include "desktop/input/keymap.hpp"
#include "desktop/input/keysym.hpp"
#include "unit/config/test_util.hpp"

namespace qf::input {
namespace {

using qf::testing::spit;
using qf::testing::TempDir;

// Latin-1 characters keep their code, and those beyond add 0x01000000, so 0x20AC becomes
// 0x010020AC. Line feed and carriage return both give Return, 0xFF0D, while 0x07 and 0x7F pass
// through unchanged.
TEST(Keysym, ForChar) {
  struct Case {
    char32_t c;
    uint32_t want;
  } cases[] = {{U'a', 0x61},         {U'A', 0x41},         {U'\n', 0xFF0D},      {U'\r', 0xFF0D},
               {U'\b', 0xFF08},      {U'\t', 0xFF09},      {0x1B, 0xFF1B},       {0x07, 0x07},
               {0x7F, 0x7F},         {0xE9, 0xE9},         {0x20AC, 0x010020AC}, {0x1F600, 0x0101F600}};
  // The cast prints the code as a number; C++20 does not allow a char32_t to be streamed to a
  // narrow stream.
  for (const auto& c : cases) EXPECT_EQ(keysym_for_char(c.c), c.want) << static_cast<uint32_t>(c.c);
}

// Quote, backslash and the common control characters get short escapes. Others that would not show
// by themselves, such as the zero width space or a combining accent, become lower case hex in
// braces, while the euro sign stays as it is.
TEST(Keysym, CharLiteral) {
  struct Case {
    char32_t c;
    std::string want;
  } cases[] = {{U'a', "'a'"},      {U'\'', "'\\''"},       {U'\\', "'\\\\'"}, {U'\t', "'\\t'"},
               {U'\r', "'\\r'"},   {U'\n', "'\\n'"},       {0, "'\\0'"},      {0x7F, "'\\u{7f}'"},
               {0x20AC, "'€'"},    {0x200B, "'\\u{200b}'"}, {U' ', "' '"},    {0x301, "'\\u{301}'"}};
  for (const auto& c : cases) EXPECT_EQ(char_literal(c.c), c.want);
}

// Replaces every source of the layout search with maps and a temporary directory, so the machine's
// own settings cannot decide a result.
struct Detection : ::testing::Test {
  TempDir root;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> gsettings;
  // Counts lookups to show that a layout found in the environment ends the search before gsettings
  // is asked.
  int gsettings_runs = 0;

  LayoutSources sources() {
    LayoutSources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      // No value means unset, which differs from a variable that is set but blank.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.gsettings = [this](const std::string& key) -> std::optional<std::string> {
      ++gsettings_runs;
      auto it = gsettings.find(key);
      if (it == gsettings.end()) return std::nullopt;
      return it->second;
    };
    s.user_config_dir = root / "home-config";
    s.root = root / "sys";
    return s;
  }
  // Builds the sources anew on each call. Their callbacks read the fixture's maps through this, so
  // a test may change the maps between two calls.
  std::optional<LayoutPair> detect() { return detect_keyboard_layout(sources()); }
};

TEST_F(Detection, EnvironmentFirstAndOnlyTheFirstItem) {
  env["XKB_DEFAULT_LAYOUT"] = "de,us";
  EXPECT_EQ(detect(), (LayoutPair{"de", ""}));
  EXPECT_EQ(gsettings_runs, 0);
  env["XKB_DEFAULT_VARIANT"] = " nodeadkeys ,";
  EXPECT_EQ(detect(), (LayoutPair{"de", "nodeadkeys"}));
  // The variant from the step before is still set, yet the result is plain fr: a variant counts
  // only together with a layout from the same source.
  env["XKB_DEFAULT_LAYOUT"] = "  ";  // blank: on to GNOME
  gsettings["sources"] = "[('xkb', 'fr')]";
  EXPECT_EQ(detect(), (LayoutPair{"fr", ""}));
}

// The recently used list is asked first, then the configured one. Only xkb entries count, a plus
// sign parts layout from variant, and an empty or ibus-only list leads on to the next source.
TEST_F(Detection, GnomeInputSources) {
  struct Case {
    std::string mru, sources;
    std::optional<LayoutPair> want;
  } cases[] = {
      {"[('xkb', 'de+nodeadkeys'), ('xkb', 'us')]", "", LayoutPair{"de", "nodeadkeys"}},
      {"@a(ss) []", "[('xkb', 'cz')]", LayoutPair{"cz", ""}},
      {"[('ibus', 'anthy')]", "[('ibus', 'anthy'), ('xkb', ' jp ')]", LayoutPair{"jp", ""}},
      {"[('ibus', 'anthy')]", "[('xkb', '')]", std::nullopt},
  };
  for (const auto& c : cases) {
    gsettings = {{"mru-sources", c.mru}, {"sources", c.sources}};
    EXPECT_EQ(detect(), c.want) << c.mru << " / " << c.sources;
  }
}

// Row one shows that a repeated LayoutList replaces the earlier one. Row two has a variant but no
// layout in kxkbrc, so the search goes on to the keyboard file. Row four shows that option names
// ignore case while their values keep it.
TEST_F(Detection, SettingsFiles) {
  struct Case {
    std::string kxkbrc, keyboard, xorg;
    std::optional<LayoutPair> want;
  } cases[] = {
      {"[Layout]\nLayoutList=de,us\nVariantList=nodeadkeys,\nLayoutList=ch\n", "", "", LayoutPair{"ch", "nodeadkeys"}},
      {"VariantList=x\n", "XKBLAYOUT=\"us,ru\"\nXKBVARIANT=\",\"\n", "", LayoutPair{"us", ""}},
      {"", "# XKBLAYOUT=de\nXKBLAYOUT='gb'\nXKBVARIANT=\"'extd'\"\n", "", LayoutPair{"gb", "extd"}},
      {"", "", "Section \"InputClass\"\n  Option \"XkbLayout\" \"cz,us\"\n  Option \"XKBVARIANT\" \"Qwerty\"\n",
       LayoutPair{"cz", "Qwerty"}},
      {"", "XKBMODEL=pc105\n", "# Option \"XkbLayout\" \"de\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the files of the previous row, which could otherwise answer for this one. An empty
    // string in a row means that the file is not created at all.
    std::filesystem::remove_all(root.path);
    std::filesystem::create_directories(root / "home-config");
    std::filesystem::create_directories(root / "sys/etc/default");
    std::filesystem::create_directories(root / "sys/etc/X11/xorg.conf.d");
    if (!c.kxkbrc.empty()) spit(root / "home-config/kxkbrc", c.kxkbrc);
    if (!c.keyboard.empty()) spit(root / "sys/etc/default/keyboard", c.keyboard);
    if (!c.xorg.empty()) spit(root / "sys/etc/X11/xorg.conf.d/00-keyboard.conf", c.xorg);
    EXPECT_EQ(detect(), c.want) << c.kxkbrc << c.keyboard << c.xorg;
  }
}

TEST(Keymap, RealLayouts) {
  auto fr = load_xkb_library("fr", "");
  ASSERT_TRUE(fr);
  // The number is the kernel's key code, which names a place on the keyboard: 16 is the key that
  // types q on a US board and a on a French one.
  EXPECT_EQ(fr->chars['a'], (KeymapEntry{std::nullopt, 16}));
  EXPECT_EQ(fr->chars['@'], (KeymapEntry{kKeyRightAlt, 11}));
  ASSERT_TRUE(fr->utf32_to_keysym);
  EXPECT_TRUE(fr->symbols.count(fr->utf32_to_keysym(0xE9)));  // é has a key of its own

  auto us = load_xkb_library("us", "");
  ASSERT_TRUE(us);
  EXPECT_EQ(us->layout, "us");
  EXPECT_EQ(us->chars['!'], (KeymapEntry{kKeyLeftShift, 2}));
  // The main keys, never the keypad.
  EXPECT_EQ(us->chars['1'], (KeymapEntry{std::nullopt, 2}));
  // The keypad has an asterisk that needs no modifier, but the expected entry is Shift with the 8
  // key, code 9.
  EXPECT_EQ(us->chars['*'], (KeymapEntry{kKeyLeftShift, 9}));
  EXPECT_EQ(us->chars['+'], (KeymapEntry{kKeyLeftShift, 13}));
  EXPECT_EQ(us->chars['-'], (KeymapEntry{std::nullopt, 12}));
  // Control keys, line feed and carriage return both as Return.
  EXPECT_EQ(us->chars[' '], (KeymapEntry{std::nullopt, 57}));
  EXPECT_EQ(us->chars['\t'], (KeymapEntry{std::nullopt, 15}));
  EXPECT_EQ(us->chars['\b'], (KeymapEntry{std::nullopt, 14}));
  EXPECT_EQ(us->chars[0x1B], (KeymapEntry{std::nullopt, 1}));
  EXPECT_EQ(us->chars['\n'], (KeymapEntry{std::nullopt, 28}));
  EXPECT_EQ(us->chars['\r'], (KeymapEntry{std::nullopt, 28}));
  EXPECT_FALSE(us->symbols.count(us->utf32_to_keysym(0x20AC)));

  EXPECT_FALSE(load_xkb_library("no-such-layout-qf", ""));
  // The explicit length keeps the embedded NUL. Passed on as a C string the name would end at "us"
  // and load, so it must be refused beforehand.
  EXPECT_FALSE(load_xkb_library(std::string("us\0x", 4), ""));
}

}  // namespace
}  // namespace qf::input
