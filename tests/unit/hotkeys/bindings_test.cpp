// Accelerator texts turned into the desktops' spellings, and what counts as
// one of our own shortcut commands.
#include <gtest/gtest.h>

#include "desktop/hotkeys/bindings.hpp"
#include "desktop/hotkeys/registration.hpp"

namespace qf::hotkeys {
namespace {

// One row: the configured text, the default used when that text is unusable, and the expected
// result in each spelling.
struct Case {
  std::string configured;
  std::string default_accel;
  // The letter for the substitute hotkey, which the checks after the loop cover.
  char fallback;
  std::string primary;
  std::string control;
  std::string display;
  uint32_t keysym;
  // X modifier bits: Shift 0x01, Control 0x04, Alt 0x08, Super 0x40. Ctrl+Super is 0x44, and with
  // Alt 0x4C.
  uint32_t mask;
  // Other spellings of the same combination, in which a desktop may have stored it. The list is
  // empty in the rows that do not have both Ctrl and Super.
  std::vector<std::string> equivalents;
};

TEST(Accelerators, ParsedIntoEachSpelling) {
  // Case and blanks around the parts do not matter, Win is shown as Super, and of two keys the
  // last counts, so "Ctrl+A+B" is Ctrl+B. Letter keysyms are the lower-case ASCII codes, and
  // function keys count up from F1 at 0xFFBE, so F5 is 0xFFC2.
  const std::vector<Case> cases = {
      {"Ctrl+Win+C", "Ctrl+Win+C", 'c', "<Primary><Super>c", "<Control><Super>c", "Ctrl+Super+C", 0x63, 0x44,
       {"<Control><Super>c", "<Primary><Mod4>c", "<Super><Primary>c"}},
      {" ctrl + win + c ", "Ctrl+Win+C", 'c', "<Primary><Super>c", "<Control><Super>c", "Ctrl+Super+C", 0x63, 0x44,
       {"<Control><Super>c", "<Primary><Mod4>c", "<Super><Primary>c"}},
      {"", "Ctrl+Win+Alt+H", 'y', "<Primary><Super><Alt>h", "<Control><Super><Alt>h", "Ctrl+Super+Alt+H", 0x68, 0x4C,
       {"<Control><Super><Alt>h", "<Primary><Alt><Super>h", "<Control><Alt><Super>h"}},
      {"Super+F5", "Ctrl+Win+V", 'v', "<Super>F5", "<Super>F5", "Super+F5", 0xFFC2, 0x40, {}},
      {"Ctrl+Win+Esc", "Ctrl+Win+C", 'c', "<Primary><Super>Escape", "<Control><Super>Escape", "Ctrl+Super+Esc", 0x63,
       0x44, {"<Control><Super>Escape", "<Primary><Mod4>Escape", "<Super><Primary>Escape"}},
      {"Ctrl+Win+pgup", "Ctrl+Win+C", 'c', "<Primary><Super>Page_Up", "<Control><Super>Page_Up", "Ctrl+Super+pgup",
       0xFF55, 0x44, {"<Control><Super>Page_Up", "<Primary><Mod4>Page_Up", "<Super><Primary>Page_Up"}},
      {"Ctrl+A+B", "Ctrl+Win+C", 'c', "<Primary>b", "<Control>b", "Ctrl+B", 0x62, 0x04, {}},
      {"Ctrl+Shift+F0", "Ctrl+Win+C", 'c', "<Primary><Shift>F0", "<Control><Shift>F0", "Ctrl+Shift+F0", 0xFFBE, 0x05,
       {}},
      // No key, no modifier, a glued GTK spelling: the row's default.
      {"Alt", "Ctrl+Win+X", 'x', "<Primary><Super>x", "<Control><Super>x", "Ctrl+Super+X", 0x78, 0x44,
       {"<Control><Super>x", "<Primary><Mod4>x", "<Super><Primary>x"}},
      {"C", "Ctrl+Win+Alt+H", 'y', "<Primary><Super><Alt>h", "<Control><Super><Alt>h", "Ctrl+Super+Alt+H", 0x68, 0x4C,
       {"<Control><Super><Alt>h", "<Primary><Alt><Super>h", "<Control><Alt><Super>h"}},
      {"<Control><Super>c", "Ctrl+Win+C", 'c', "<Primary><Super>c", "<Control><Super>c", "Ctrl+Super+C", 0x63, 0x44,
       {"<Control><Super>c", "<Primary><Mod4>c", "<Super><Primary>c"}},
  };
  for (const auto& c : cases) {
    auto b = parse_accelerator(c.configured, c.default_accel, "id", "Label", {"x"}, c.fallback);
    EXPECT_EQ(b.primary_form, c.primary) << c.configured;
    EXPECT_EQ(b.control_form, c.control) << c.configured;
    EXPECT_EQ(b.display, c.display) << c.configured;
    EXPECT_EQ(b.keysym, c.keysym) << c.configured;
    EXPECT_EQ(b.mask, c.mask) << c.configured;
    EXPECT_EQ(b.equivalents, c.equivalents) << c.configured;
  }
  auto h = parse_accelerator("", "Ctrl+Win+Alt+H", "history", "Full History Dialog", {"popup"}, 'y');
  // The substitute hotkey is Ctrl+Alt+Shift with the given letter and takes nothing from the
  // accelerator: 'y' here, although the main key is H.
  EXPECT_EQ(h.fallback_primary_form, "<Primary><Alt><Shift>y");
  EXPECT_EQ(h.fallback_control_form, "<Control><Alt><Shift>y");
  EXPECT_EQ(h.fallback_display, "Ctrl+Alt+Shift+Y");
  EXPECT_TRUE(h.has_alt);
}

TEST(Accelerators, OwnCommandsAreOurFiveCommandLines) {
  // The directory does not matter, so entries left by a copy in another place are still
  // recognised. Escaped quotes in the path and blanks around the line are accepted.
  for (const char* ours : {"\"/usr/bin/quillfern\" copy -s", "\"/old/place/quillfern\" popup --menu",
                           "\"/opt/QuillFern-x86_64.AppImage\" paste", "  \"/a \\\"b\\\"/quillfern\" cut -s  ",
                           "\"/usr/bin/quillfern\" popup"})
    EXPECT_TRUE(is_own_hotkey_command(ours)) << ours;
  // The path must be in closed quotes and name our program, and the arguments must match exactly.
  // An extra command after them, or an argument such as history, makes the line somebody else's.
  for (const char* not_ours : {"quillfern-notes.sh", "xterm -e quillfern history", "\"/usr/bin/quillfern\" history",
                               "\"/usr/bin/notes\" paste", "\"/usr/bin/quillfern\" copy -s; rm -rf ~",
                               "/usr/bin/quillfern copy -s", "\"/usr/bin/quillfern copy -s", ""})
    EXPECT_FALSE(is_own_hotkey_command(not_ours)) << not_ours;
  // The path is put in quotes, which the check above requires, and the percent sign stays as it
  // is.
  EXPECT_EQ(hotkey_command_line("/a%b/quillfern", parse_accelerator("", "Ctrl+Win+C", "copy", "L", {"copy", "-s"}, 'c')),
            "\"/a%b/quillfern\" copy -s");
}

TEST(Accelerators, GsettingsListsAndReports) {
  // gsettings prints an empty string list with its type in front, and that must not turn into an
  // entry.
  EXPECT_EQ(strip_quote_chars("@as []"), std::vector<std::string>{});
  EXPECT_EQ(strip_quote_chars("['/a/', \"/b/\" ,'/c/']"), (std::vector<std::string>{"/a/", "/b/", "/c/"}));
  // One row for each possible outcome, so the lists below show which of them are reported.
  HotkeyRegistration reg{kXfceBackend,
                         {{Registered{"Ctrl+Super+C"}, "copy", "Copy Selection", {}, true},
                          {Conflict{"Ctrl+Super+X", "xfce4-screenshooter"}, "cut", "Cut Selection", {}, false},
                          {Fallback{"Ctrl+Super+V", "xterm", "Ctrl+Alt+Shift+V"}, "paste", "Paste Latest", {}, true},
                          {InProcess{"Ctrl+Super+H"}, "menu", "Quick Menu", {}, false}}};
  // Only a conflict and a fallback produce a line. A hotkey that was registered, or is handled in
  // process, has nothing to tell the user.
  EXPECT_EQ(hotkey_fallback_lines(reg), (std::vector<std::string>{"Cut Selection: Ctrl+Super+X already in use",
                                                                  "Paste Latest: Ctrl+Alt+Shift+V (was Ctrl+Super+V)"}));
  auto report = hotkey_registration_report(reg);
  // The report keeps all four rows in their order, unlike the lines above.
  ASSERT_EQ(report.rows.size(), 4u);
  EXPECT_EQ(report.rows[2].kind, HotkeyRowKind::kFallback);
  // For a fallback, binding is the hotkey now in force, primary_binding the one that was wanted,
  // and holder the program that has it.
  EXPECT_EQ(report.rows[2].binding, "Ctrl+Alt+Shift+V");
  EXPECT_EQ(report.rows[2].primary_binding, "Ctrl+Super+V");
  EXPECT_EQ(report.rows[2].holder, "xterm");
  EXPECT_EQ(report.rows[3].kind, HotkeyRowKind::kInProcess);
}

}  // namespace
}  // namespace qf::hotkeys
