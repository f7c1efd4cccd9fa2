/*
 * Answers the desktop calls without doing desktop work. Windows, dialogs and registrations ignore
 * their arguments and return the same error, so callers learn of it only through the Status or
 * Result.
 */
#include "cli/desktop_seams/desktop_seams.hpp"

#include <cstdio>

namespace qf {

Status show_history_window(std::string_view, std::optional<uint64_t>) { return not_in_this_build(); }

Status show_quick_menu(std::string_view, int32_t, int32_t, bool) { return not_in_this_build(); }

Status show_preferences_dialog(std::string_view) { return not_in_this_build(); }

Status show_rename_mesh_dialog(std::string_view) { return not_in_this_build(); }

// Returns nothing, so a caller cannot tell that no actions were written.
void refresh_file_manager_actions(const std::filesystem::path&) {}

Result<HotkeyRegistrationReport> register_desktop_hotkeys(bool) { return not_in_this_build(); }

Result<DesktopIntegrationReport> register_desktop_integration(const std::filesystem::path&) {
  return not_in_this_build();
}

void print_integration_status(const DesktopIntegrationReport& report) {
  // Printed through "%s" so that a percent sign in a line stays plain text.
  for (const auto& line : report.lines) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace qf

namespace qf {
Status show_clear_history_dialog(std::string_view) { return not_in_this_build(); }
}  // namespace qf
