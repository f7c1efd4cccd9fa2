// The X test back end: Shift by the key's own levels (a keymap table stands
// for layouts this Xvfb cannot switch to), and real key events under Xvfb.
#include <map>

#include <gtest/gtest.h>

#include "desktop/input/synthesize.hpp"
#include "desktop/input/xtest.hpp"
#include "unit/input/helpers.hpp"

namespace qf::input {
namespace {

using testing::XevWindow;

// Keys as a layout has them: code -> symbols by level (group 0).
struct TableKeyboard : XKeyboard {
  std::map<uint8_t, std::vector<uint32_t>> keys;
  std::vector<std::string> events;

  uint8_t keycode(uint32_t sym) override {
    for (const auto& [code, levels] : keys)
      for (uint32_t s : levels)
        if (s == sym) return code;
    return 0;
  }
  uint32_t keysym_at(uint8_t code, int level) override {
    auto it = keys.find(code);
    return it != keys.end() && level < static_cast<int>(it->second.size()) ? it->second[level] : 0;
  }
  void key(uint8_t code, bool down) override { events.push_back((down ? "+" : "-") + std::to_string(code)); }
  void flush() override {}
};

TEST(XTestLevels, ShiftOnlyForLevelOneOfTheKeyFound) {
  TableKeyboard us;
  us.keys = {{50, {0xFFE1}}, {38, {'a', 'A'}}, {48, {'\'', '"'}}, {10, {'1', '!'}}, {36, {0xFF0D}}};
  ASSERT_TRUE(type_text_with("Aa'\"!\r\n", us));
  EXPECT_EQ(us.events, (std::vector<std::string>{"+50", "+38", "-38", "-50", "+38", "-38", "+48", "-48", "+50", "+48",
                                                 "-48", "-50", "+50", "+10", "-10", "-50", "+36", "-36", "+36", "-36"}));

  // An AZERTY-like map: digits at level 1, '@' only at level 2.
  TableKeyboard fr;
  fr.keys = {{50, {0xFFE1}}, {10, {'&', '1'}}, {19, {0xE0, '0', '@'}}, {24, {'a', 'A'}}};
  auto typed = type_text_with("a1@a", fr);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "Unmapped X11 keysym for '@'");
  EXPECT_EQ(fr.events, (std::vector<std::string>{"+24", "-24", "+50", "+10", "-10", "-50"}));
  EXPECT_EQ(type_text_with("€", fr).error().message, "Unmapped X11 keysym for '€'");

  // Without a Shift key, a level-1 symbol cannot be typed.
  TableKeyboard no_shift;
  no_shift.keys = {{38, {'a', 'A'}}};
  EXPECT_FALSE(type_text_with("A", no_shift));
  EXPECT_TRUE(no_shift.events.empty());
}

TEST(XTestShortcut, ReleasesHeldModifiersFirst) {
  TableKeyboard kb;
  kb.keys = {{50, {0xFFE1}}, {62, {0xFFE2}}, {37, {0xFFE3}}, {64, {0xFFE9}}, {55, {'v', 'V'}}};
  ASSERT_TRUE(send_shortcut_with('v', true, kb));
  EXPECT_EQ(kb.events, (std::vector<std::string>{"-50", "-62", "-37", "-64", "+37", "+50", "+55", "-55", "-50", "-37"}));
  TableKeyboard no_control;
  no_control.keys = {{55, {'v', 'V'}}};
  EXPECT_FALSE(send_shortcut_with('v', false, no_control));
}

struct XTestUnderXvfb : ::testing::Test {
  qf::testing::Xvfb x{300, 349};
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    ::unsetenv("WAYLAND_DISPLAY");
  }
};

TEST_F(XTestUnderXvfb, TypesWithShiftWhereTheKeyNeedsIt) {
  XevWindow target;
  ASSERT_TRUE(type_text_xtest("Hi!"));
  auto keys = target.keys_after(5);
  EXPECT_EQ(testing::presses(keys), (std::vector<std::string>{"Shift_L", "H", "i", "Shift_L", "exclam"}));
}

TEST_F(XTestUnderXvfb, ShortcutThroughXTest) {
  XevWindow target;
  testing::FakeTools tools({"xdotool"});
  send_key_shortcut("ctrl+shift+c");
  auto keys = target.keys_after(3);
  EXPECT_EQ(testing::presses(keys), (std::vector<std::string>{"Control_L", "Shift_L", "C"}));
  EXPECT_EQ(tools.log(), "");  // X test managed: xdotool never ran
}

}  // namespace
}  // namespace qf::input
