#include "cli/desktop_seams/desktop_seams.hpp"

#include <cstdio>

namespace qf {

namespace {

void say_unavailable(const char* what) {
  std::fprintf(stderr, "[QuillFern] %s is not available in this build.\n", what);
  std::fflush(stderr);
}

}  // namespace

void show_history_window(std::string_view, std::optional<uint64_t>) { say_unavailable("The history window"); }

void show_quick_menu(std::string_view, int32_t, int32_t, bool) { say_unavailable("The quick menu"); }

void show_preferences_dialog(std::string_view) { say_unavailable("The preferences dialog"); }

void show_rename_mesh_dialog(std::string_view) { say_unavailable("The rename dialog"); }

void refresh_file_manager_actions(const std::filesystem::path&) {}

HotkeyRegistrationReport register_desktop_hotkeys(bool) {
  // No desktop hotkey backend yet: an empty report under an honest label.
  return HotkeyRegistrationReport{"no desktop hotkey support in this build", {}};
}

Result<DesktopIntegrationReport> register_desktop_integration(const std::filesystem::path&) {
  return Error("Desktop integration is not available in this build");
}

void print_integration_status(const DesktopIntegrationReport& report) {
  for (const auto& line : report.lines) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace qf

namespace qf {
void show_clear_history_dialog(std::string_view) { say_unavailable("The clear-history dialog"); }
}  // namespace qf
