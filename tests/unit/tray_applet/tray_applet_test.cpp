// The applet's own small rules: which panel plugins host tray items, and
// the text of the hotkey notice.
#include <gtest/gtest.h>

#include "cli/tray/tray_applet.hpp"

namespace qf {
namespace {

TEST(TrayApplet, PanelPluginsThatHostTrayItems) {
  const std::string listing =
      "/plugins/plugin-1        whiskermenu\n"
      "/plugins/plugin-7        systray\n"
      "/plugins/plugin-7/expand true\n"
      "/plugins/plugin-9   StatusNotifier\r\n"
      "/plugins/plugin-12\tstatusnotifier\r\n"
      "/plugins/plugin-13\n"
      "/panels/panel-1 systray\n";
  EXPECT_EQ(tray_panel_plugins(listing), (std::vector<std::string>{"/plugins/plugin-7", "/plugins/plugin-12"}));
  EXPECT_TRUE(tray_panel_plugins("").empty());
}

TEST(TrayApplet, HotkeyNoticeJoinsItsLines) {
  EXPECT_EQ(hotkey_notice_text({}), "");
  EXPECT_EQ(hotkey_notice_text({"Cut Selection: Ctrl+Super+X already in use",
                                "Paste Latest: Ctrl+Alt+Shift+V (was Ctrl+Super+V)"}),
            "Cut Selection: Ctrl+Super+X already in use\nPaste Latest: Ctrl+Alt+Shift+V (was Ctrl+Super+V)");
}

}  // namespace
}  // namespace qf
