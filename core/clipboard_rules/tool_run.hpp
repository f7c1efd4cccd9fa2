#pragma once
// Runs the desktop's clipboard and window tools. Every run is bounded: a tool
// that hangs (a clipboard owner that never answers, a wedged X server) must not
// hang a command or the long-running monitor, and a killed tool is reaped.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qf {

// Reads of the clipboard and its type list.
inline constexpr std::chrono::milliseconds kClipboardToolTimeout{750};
// Converters, window lookups and clipboard writers.
inline constexpr std::chrono::milliseconds kHelperToolTimeout{5000};

struct ClipboardToolRun {
  int exit_status = -1;  // -1 when a signal ended the child
  std::string out;
  bool ok() const { return exit_status == 0; }
};

// Standard input and standard error on the null device, standard output
// captured. Nothing when the program cannot be started or did not finish
// within the time limit (it is then killed and reaped).
std::optional<ClipboardToolRun> run_clipboard_tool(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = kClipboardToolTimeout);

// The same with `input` fed to standard input (closed after the last byte).
std::optional<ClipboardToolRun> run_tool_with_input(
    const std::string& program, const std::vector<std::string>& args, const std::string& input,
    std::chrono::milliseconds timeout = kHelperToolTimeout);

// A clipboard writer (wl-copy, xclip -i): `input` on standard input, both
// output streams on the null device, because these tools leave a background
// owner behind that would otherwise hold a captured pipe open. Returns whether
// the tool started and exited with status 0 in time.
bool run_clipboard_writer(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input);

// The display variables decide which tools run: set means present with a
// value that is valid UTF-8, the empty value included.
bool wayland_display_set();
bool x11_display_set();

}  // namespace qf
