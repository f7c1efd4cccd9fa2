#pragma once
// The file managers' context actions: copy or cut the selected files into
// the active mesh, paste the latest clip into a folder, and with several
// meshes one copy action per mesh (Nautilus and Caja scripts, the KDE
// service menu, Nemo actions, the shared file-manager actions format and
// Thunar's uca.xml, merged with the user's own actions).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/integration/entries.hpp"

namespace qf::integration {

// "default" for an empty name; otherwise letters, digits and "-" kept, each
// other character (a whole UTF-8 sequence counts as one) becomes "_".
std::string sanitize_action_id(std::string_view mesh_name);

// Whether a mesh gets its own per-mesh actions: no control characters.
bool mesh_gets_own_actions(std::string_view mesh_name);

// The texts of the generated files (program path P as it is).
std::string file_action_script_text(std::string_view program_path, std::string_view verb,
                                    const std::optional<std::string>& mesh);
std::string paste_action_script_text(std::string_view program_path);
std::string kde_service_menu_text(std::string_view program_path, const std::vector<std::string>& meshes);
std::string nemo_action_text(std::string_view program_path, std::string_view verb);
std::string file_manager_action_text(std::string_view program_path, std::string_view verb);
std::string thunar_actions_block(std::string_view program_path);

// uca.xml merged with our three actions: our earlier actions dropped, the
// block inserted before the last "</actions>". Nothing when the text holds
// something but no "</actions>": such a file is not ours to replace.
std::optional<std::string> merge_thunar_actions(std::string_view existing, std::string_view program_path);

Status file_action_script(const std::filesystem::path& path, std::string_view program_path, std::string_view verb,
                          const std::optional<std::string>& mesh);
Status paste_action_script(const std::filesystem::path& path, std::string_view program_path);

// Writes the merged uca.xml (0600). A file left alone (see
// merge_thunar_actions; also one that exists but cannot be read as our
// kind of file) gives false; a write failure an error.
Result<bool> update_thunar_actions(const std::filesystem::path& uca_path, std::string_view program_path);

// Writes every file manager's actions and records their places in the report.
Status install_file_manager_actions(const std::filesystem::path& data_home,
                                    const std::optional<std::filesystem::path>& config_home,
                                    std::string_view program_path, const std::vector<std::string>& meshes,
                                    DesktopIntegrationReport& report);

// The actions again for the meshes of config_dir/meshes.json, after a mesh
// change; the outcome is not reported.
void refresh_file_manager_actions(const std::filesystem::path& config_dir);

}  // namespace qf::integration
