#pragma once
// Writing the five hotkeys into the desktop's own shortcut settings: XFCE
// through xfconf-query, the GNOME family through gsettings, else leaving
// them to the in-process X11 listener. Each hotkey asked for something
// another program holds moves to its Ctrl+Alt+Shift fallback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/hotkeys/bindings.hpp"

namespace qf::hotkeys {

struct Registered {
  std::string accelerator;
};
struct Fallback {
  std::string accelerator;
  std::string owner;
  std::string fallback;
};
struct InProcess {
  std::string accelerator;
};
struct Conflict {
  std::string accelerator;
  std::string owner;
};
using HotkeyStatus = std::variant<Registered, Fallback, InProcess, Conflict>;

struct HotkeyRegistrationEntry {
  HotkeyStatus status;
  std::string id;
  std::string label;
  std::vector<std::string> args;
  // The desktop accepted the final write for this binding (the X11 listener
  // then leaves a key it cannot grab to the desktop).
  bool ok = false;
};

struct HotkeyRegistration {
  std::string backend;
  std::vector<HotkeyRegistrationEntry> entries;
};

inline constexpr const char* kXfceBackend = "XFCE4 (xfce4-keyboard-shortcuts)";
inline constexpr const char* kGnomeBackend = "GNOME (gsettings media-keys)";
inline constexpr const char* kInProcessBackend = "X11 In-Process Key Grabber";

// The report `config --register-hotkeys` prints (one row per hotkey).
enum class HotkeyRowKind { kRegistered, kInProcess, kFallback, kConflict };
struct HotkeyRegistrationRow {
  HotkeyRowKind kind = HotkeyRowKind::kRegistered;
  std::string action;           // the label
  std::string binding;          // the accelerator bound (the fallback for kFallback)
  std::string primary_binding;  // kFallback: the one asked for
  std::string holder;           // kFallback, kConflict
};
struct HotkeyRegistrationReport {
  std::string desktop;
  std::vector<HotkeyRegistrationRow> rows;
};
HotkeyRegistrationReport hotkey_registration_report(const HotkeyRegistration& reg);

// The tray's notice of hotkeys that did not get what they asked for: one
// line per Fallback or Conflict entry, in entry order.
std::vector<std::string> hotkey_fallback_lines(const HotkeyRegistration& reg);

// The program named in hotkey commands: APPIMAGE (an absolute regular file),
// else the running executable unless it lies in a mounted AppImage, else
// the file-manager program path.
std::string resolve_self_binary_path();

// The command line of a binding: the quoted program path and its arguments.
std::string hotkey_command_line(std::string_view program, const HotkeyBinding& binding);

// Whether a shortcut's command is one of ours: one of the command lines this
// registration writes (`written`: whatever the program's file is called, an
// AppImage's "app-x86_64.AppImage" too), or one of the five command lines
// with a program whose file name holds "quillfern" (an earlier location). A
// user's own command that merely mentions the product is not ours.
bool is_own_hotkey_command(std::string_view command, const std::vector<std::string>& written = {});

// The GVariant list text of gsettings, as paths (quotes and brackets gone).
std::vector<std::string> strip_quote_chars(std::string_view gvariant_list);

bool which_command(const std::string& name);
std::optional<std::string> xfce_query_shortcut(const std::string& property);
bool xfce_set_shortcut(const std::string& property, const std::string& command);

// Never fails; each hotkey's outcome is in its entry.
HotkeyRegistration register_desktop_hotkeys(bool force);

}  // namespace qf::hotkeys
