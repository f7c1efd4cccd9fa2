#pragma once
// Stand-ins for the desktop integration (tray, history window, dialogs,
// hotkeys, file-manager actions) until that subsystem lands. Each does the
// least that is right on a machine without it: a window, dialog or
// registration that cannot happen fails with `not_in_this_build()` (the
// command layer names the form that needed it); file-manager refreshes do
// nothing. Replace this module with the real one; callers keep these names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf {

// Opens the clipboard history window for a mesh and returns when it closes.
Status show_history_window(std::string_view mesh, std::optional<uint64_t> status_timeout_secs);
// Opens the quick clipboard menu and pastes the chosen clip.
Status show_quick_menu(std::string_view mesh, int32_t x, int32_t y, bool tray_click);
Status show_preferences_dialog(std::string_view mesh);
Status show_rename_mesh_dialog(std::string_view mesh);
// Rewrites the file-manager actions for the current meshes.
void refresh_file_manager_actions(const std::filesystem::path& config_dir);

enum class HotkeyRowKind { kRegistered, kRegisteredAlready, kFallback, kConflict };

struct HotkeyRegistrationRow {
  HotkeyRowKind kind = HotkeyRowKind::kRegistered;
  std::string action;
  std::string binding;
  std::string primary_binding;  // kFallback
  std::string holder;           // kFallback, kConflict
};

struct HotkeyRegistrationReport {
  std::string desktop;
  std::vector<HotkeyRegistrationRow> rows;
};

Result<HotkeyRegistrationReport> register_desktop_hotkeys(bool force);

struct DesktopIntegrationReport {
  std::vector<std::string> lines;
};

Result<DesktopIntegrationReport> register_desktop_integration(const std::filesystem::path& config_dir);
void print_integration_status(const DesktopIntegrationReport& report);

}  // namespace qf

namespace qf {
// The clear-history dialog of `clear --gui` and `history clear --gui`.
Status show_clear_history_dialog(std::string_view mesh);
}  // namespace qf
