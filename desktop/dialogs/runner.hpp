#pragma once
// What every dialog launcher shares: the history window script written into
// the configuration directory and run with python3 (exit status 99 means no
// GUI toolkit), the zenity fallbacks' conventions and markup escaping, the
// application icon, and putting a text on the clipboard.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qf::dialogs {

// A prepared command: program and arguments, and variables added to the
// environment the child inherits.
struct Command {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  Command& arg(std::string a) {
    argv.push_back(std::move(a));
    return *this;
  }
};

// `&`, `<`, `>` as entities, for data placed in a zenity --text= value.
std::string pango_escape(std::string_view text);

// The running executable's path (invalid UTF-8 replaced), or "quillfern".
std::string program_path();

// /usr/bin/python3, else /bin/python3 (whichever exists), else python3 on PATH.
Command python3_command();

// zenity with --window-icon=<install_app_icon()>.
Command zenity_command();

// Makes history_gui.py in the configuration directory equal the embedded
// script (an identical file is only read) and returns its path; never fails.
std::filesystem::path write_gui_script();

// write_gui_script, and the path only when the file there now holds the
// embedded script: a launcher that gets nothing goes to its fallback.
std::optional<std::filesystem::path> ensure_gui_script();

// Runs the command with the streams inherited and waits. False when it
// cannot start or exits with status 99 (no GUI toolkit); true otherwise,
// a death by signal included.
bool run_command_ok(const Command& command);

// The script with a mode: python3 <script> <args...>; the outcome as
// run_command_ok says, false when the script is not in place.
bool run_gui_script(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {});

// One zenity dialog whose answer is read: output and error captured, input
// closed; the answer decoded (invalid UTF-8 replaced) and trimmed.
struct ZenityAnswer {
  bool started = false;
  int status = -1;
  std::string text;
  bool ok() const { return started && status == 0; }
  bool has(std::string_view keyword) const { return text.find(keyword) != std::string::npos; }
};
ZenityAnswer ask_zenity(const std::vector<std::string>& args);

// A message box: streams inherited, waited for, outcome ignored.
void show_zenity_message(const std::vector<std::string>& args);

// A row or clip number typed or chosen: digits with an optional leading "+".
std::optional<uint64_t> parse_row_number(std::string_view answer);

// Puts a text on the clipboard through wl-copy (Wayland, when found) or
// xclip; only a tool that cannot start is an error.
Status copy_text_with_clipboard_tool(std::string_view text);

// A command of this program with captured output, bounded.
struct ProgramRun {
  bool started = false;
  int status = -1;
  std::string out;
  std::string err;
  std::string start_error;
  bool ok() const { return started && status == 0; }
  // The command's standard error trimmed, else its standard output trimmed,
  // else why it did not start.
  std::string reason() const;
};
ProgramRun run_program(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {},
                       int timeout_secs = 120);

}  // namespace qf::dialogs
