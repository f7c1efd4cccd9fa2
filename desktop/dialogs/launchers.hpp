#pragma once
// The desktop front end's launchers: each runs its mode of the history
// window script and, when no GUI toolkit is there, a chain of zenity dialogs
// built here. All block the calling thread until the last dialog closes and
// report nothing to the caller; outcomes go to desktop notifications.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::dialogs {

// History window and quick menu.
void show_history_window(std::string_view mesh, std::optional<uint64_t> status_timeout_secs);
void show_quick_menu(std::string_view mesh, int32_t x, int32_t y, bool tray_click);
// The newest `limit` clips as the script's compact JSON list; nothing when
// the vault cannot be read.
std::optional<std::string> build_initial_clips_json(std::string_view mesh, size_t limit);

// Clear, status and pair.
void show_clear_history_dialog(std::string_view mesh);
void show_status_dialog(std::string_view mesh);
void show_pair_dialog(std::string_view mesh);
struct PairingInfo {
  std::string pin = "------";
  std::string uri;
};
PairingInfo fetch_pairing_info(std::string_view mesh, bool new_pin);

// Preferences.
void show_preferences_dialog(std::string_view mesh);

// Mesh dialogs and About. `join_uri` pre-fills the join dialog with a link
// the user clicked; nothing is paired before they confirm it.
void show_join_mesh_dialog(std::string_view mesh, std::optional<std::string> join_uri = std::nullopt);
void show_create_mesh_dialog();
void show_rename_mesh_dialog(std::string_view mesh);
void show_delete_mesh_dialog(std::string_view mesh);
void show_about_dialog();

// The web dashboard in the user's browser, starting the desktop web engine
// when nothing answers.
void open_web_dashboard();

// Sends the removals of a purge (mesh, clip ids) to the peers. The command
// layer installs it (the peers are reached from above this layer); unset,
// a purge stays local.
using RemovalSender = std::function<void(std::vector<std::pair<std::string, std::vector<std::string>>>)>;
void set_removal_sender(RemovalSender sender);

}  // namespace qf::dialogs
