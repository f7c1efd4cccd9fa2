#pragma once
// Typing a text into the focused window: the ways that exist on the session
// (portal, virtual keyboard, X test, wtype, xdotool) are tried in a fixed
// order and the first that types the whole text wins. Only three fixed
// failure texts ever leave; the tiers' own errors are dropped.

#include <functional>
#include <string_view>

#include "core/base/error.hpp"

namespace qf::input {

enum class InputTier { kPortal = 0, kUinput = 1, kXTest = 2, kExternalTool = 3 };

struct TypingTiers {
  std::function<Status(std::string_view)> portal, uinput, xtest, wtype, xdotool;
};
TypingTiers system_typing_tiers();

// Set when present with a value that is valid UTF-8 (the empty value too).
bool wayland_session();
bool x11_session();

// Blocks until the text was typed or every tier failed. An empty text is
// kExternalTool at once, with nothing started.
Result<InputTier> synthesize_text_input(std::string_view text);
Result<InputTier> synthesize_text_input_with(std::string_view text, const TypingTiers& tiers);

// Presses a clipboard shortcut ("ctrl+v", "ctrl+shift+c", ...) in the focused
// window: wtype and the virtual keyboard on Wayland, X test and xdotool with
// a display. Reports nothing.
void send_key_shortcut(std::string_view shortcut);

}  // namespace qf::input
