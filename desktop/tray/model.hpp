#pragma once
// What the tray shows of the desktop state: the active mesh, the known
// meshes and whether the desktop prefers a dark theme; reloaded from the
// files of the configuration directory.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qf::tray {

struct TrayModel {
  std::string active_mesh = "default";
  std::vector<std::string> meshes{"default"};
  bool dark = false;
  bool operator==(const TrayModel&) const = default;
};

// Fills the model from the files; never fails (a file that cannot be read
// leaves its fields as they were).
void load_tray_snapshot(TrayModel& model);

// The theme preference first ("dark"/"solarized" yes, "light"/"sepia" no),
// then GTK's settings.ini, then the desktop's own settings tool.
bool detect_dark_theme(const std::optional<std::string>& theme);

// The refresh task's change fingerprint of the configuration directory: the
// registry's active mesh and the modification times (ns) of meshes.json,
// config.json and the active mesh's vault index.
std::string tray_fingerprint(const std::filesystem::path& dir);

}  // namespace qf::tray
