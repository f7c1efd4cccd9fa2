#pragma once
// Which application has the keyboard focus, found through the X11 tools
// (xdotool, xprop, xwininfo) and described as lower-cased xprop output; and
// the selection capture that copy and cut use.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

// Sends a shortcut such as "ctrl+v" to the focused window; supplied by the
// keystroke layer.
using KeyShortcutSender = std::function<void(std::string_view shortcut)>;

std::optional<std::string> describe_window(std::string_view window_id);
std::optional<std::string> active_window_class(const std::optional<std::string>& hint);

bool is_panel_or_own_window(std::string_view description);
bool description_is_terminal(std::string_view description);
bool description_is_file_manager(std::string_view description);
bool is_file_manager_window(const std::optional<std::string>& hint);
bool is_terminal_window(const std::optional<std::string>& hint);

// Before a shortcut is sent: waits until no modifier key (Shift, Control,
// Alt, Super, AltGr) is held on the X display, polling, for at most `bound`
// (and 30 ms more on a Wayland session); without an X display it pauses a
// fixed 150 ms. False when it gave up with a key still held.
inline constexpr std::chrono::milliseconds kModifierReleaseBound{1500};
bool wait_for_modifier_release(std::chrono::milliseconds bound = kModifierReleaseBound);
void send_paste_shortcut(const std::optional<std::string>& hint, const KeyShortcutSender& send);

struct CapturedSelection {
  std::string data;
  std::string mime;
  bool cut = false;
};

Result<CapturedSelection> capture_active_selection(bool cut, const KeyShortcutSender& send);

std::string detect_source_app_label();
// The label for one window description (what detect_source_app_label uses).
std::string source_app_label_for(const std::optional<std::string>& description);

std::string guess_mime_from_extension(const std::string& path);

}  // namespace qf
