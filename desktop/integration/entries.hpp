#pragma once
// `config --register-desktop`: the application's desktop entry (launcher
// actions, the quillfern:// scheme), the web engine's hidden entry, the
// session autostart entry of the tray, the scheme handler and the
// file-manager actions, all in the user's XDG homes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf::integration {

struct DesktopIntegrationReport {
  std::string program_path;
  std::vector<std::string> meshes;
  std::optional<std::filesystem::path> application_entry;
  std::optional<std::filesystem::path> autostart_entry;
  std::optional<std::filesystem::path> nautilus_scripts;
  std::optional<std::filesystem::path> kde_service_menu;
  std::optional<std::filesystem::path> nemo_actions;
  std::optional<std::filesystem::path> file_manager_actions;
  std::optional<std::filesystem::path> thunar_actions;
  std::optional<std::filesystem::path> caja_scripts;
  bool protocol_handler = false;
  // "⚠️  " lines for what was left alone on purpose.
  std::vector<std::string> warnings;
};

// The web engine beside the program: the bare name for an AppImage or a
// program path without a directory.
std::string companion_path(std::string_view program_path);

std::string application_entry_text(std::string_view program_path);
std::string companion_entry_text(std::string_view companion);
std::string autostart_entry_text(std::string_view program_path);

// The mesh names of config_dir/meshes.json, "default" when it cannot be read.
std::vector<std::string> registry_mesh_names(const std::filesystem::path& config_dir);

Result<DesktopIntegrationReport> register_desktop_integration(const std::filesystem::path& config_dir);

std::string format_integration_status(const DesktopIntegrationReport& report);
// format_integration_status on standard error.
void print_integration_status(const DesktopIntegrationReport& report);

}  // namespace qf::integration
