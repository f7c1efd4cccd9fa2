#pragma once
// The tray's menu as plain data, a pure function of the model and the
// running transfers; its actions; and the icon pixmaps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/transfer_state.hpp"
#include "desktop/tray/model.hpp"

namespace qf::tray {

enum class MenuAction {
  kNone,
  kCancelTransfers,
  kSwitchMesh,  // the radio group: the chosen option's index
  kStatus,
  kJoin,
  kCreate,
  kRename,
  kDelete,
  kDashboard,
  kAbout,
  kQuit,
};

struct MenuEntry {
  enum class Kind { kItem, kSeparator, kRadio, kSubmenu };
  Kind kind = Kind::kItem;
  std::string label;  // with mnemonics: "_" marks the access key
  std::string icon;
  bool enabled = true;
  bool visible = true;
  MenuAction action = MenuAction::kNone;
  // The active mesh when the menu was built (the actions' argument).
  std::string mesh;
  // kRadio: the options as they were when the menu was built.
  std::vector<std::string> options;
  size_t selected = 0;
  std::vector<MenuEntry> children;  // kSubmenu
  bool operator==(const MenuEntry&) const = default;
};

// The top level: the transfer block (when transfers run), the mesh submenu,
// the dashboard, About and Quit.
std::vector<MenuEntry> build_tray_menu(const TrayModel& model, const std::vector<ActiveTransferEntry>& transfers);
// The same with the transfers of the configuration directory.
std::vector<MenuEntry> build_tray_menu(const TrayModel& model);

// One pixmap of the status-notifier item: ARGB32 in network byte order.
struct Pixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::string_view argb;
};
// 48 x 48 then 24 x 24, of the dark or the light variant.
std::vector<Pixmap> tray_icon_pixmaps(bool dark);

// Runs an entry's action with the model locked by the caller: the in-place
// ones (switching the mesh, cancelling transfers) change the files and then
// the model; all others start a thread of their own. `option` is the radio
// option chosen.
void run_menu_action(TrayModel& model, const MenuEntry& entry, std::optional<size_t> option);

// The item's Activate (a primary click): the model refreshed, then the quick
// menu at x, y on a thread of its own.
void on_tray_activate(TrayModel& model, int32_t x, int32_t y);

// Removes tray.pid and ends the process with status 0 at once.
[[noreturn]] void quit_tray_applet();

}  // namespace qf::tray
