#pragma once
// What every generated desktop file shares: the program path written into
// it, the quoting of that path for command lines, the XDG homes, and the
// modes of the files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qf::integration {

// The program path for desktop entries, file-manager actions and hotkey
// commands: APPIMAGE (an absolute regular file), else an installed copy
// (/usr/local/bin, /usr/bin, ~/.local/bin), else the running executable when
// it is named "quillfern" and not inside a mounted AppImage, else the bare
// word "quillfern".
std::string detect_file_manager_binary_path();

// A value for a desktop-entry command line (Exec=, file-manager actions):
// double quotes around it, a backslash before `"`, `$`, `\` and backquote,
// and every "%" doubled (the field-code escape).
std::string quote_exec_arg(std::string_view value);

// The same quoting without the field-code escape, for command lines that
// are not desktop-entry values (hotkey commands).
std::string quote_command_arg(std::string_view value);

// The text put between double quotes in a generated sh script: a backslash
// before `\`, `"`, `$` and backquote, so the script passes it unchanged.
std::string escape_for_sh_double_quotes(std::string_view value);

// `&`, `<` and `>` as XML entities.
std::string xml_escape(std::string_view value);

// XDG_DATA_HOME, else ~/.local/share from HOME; nothing without either.
std::optional<std::filesystem::path> data_home();
// XDG_CONFIG_HOME, else ~/.config from HOME; nothing without either.
std::optional<std::filesystem::path> config_home();

// 0600 and 0700 on an existing path; errors are ignored.
void restrict_file_mode(const std::filesystem::path& path);
void make_owner_executable(const std::filesystem::path& path);

}  // namespace qf::integration
