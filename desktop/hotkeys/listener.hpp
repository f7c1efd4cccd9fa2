#pragma once
// The tray's own X11 key grabs for the five hotkeys: where the desktop has
// no shortcut store it is their only provider; a key held by another client
// is left to the desktop when the desktop took the binding, else moved to
// its Ctrl+Alt+Shift fallback.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/hotkeys/registration.hpp"

namespace qf::hotkeys {

// What the listener tells and runs, replaceable in tests.
struct ListenerSeams {
  // The fallback notice (title, body); unset: dropped.
  std::function<void(std::string_view, std::string_view)> notify;
  // Runs one bound command (program, arguments) on a thread of its own.
  std::function<void(std::string, std::vector<std::string>)> run_action;
};

// Presses of any hotkey closer than this to the last action are ignored.
inline constexpr std::chrono::milliseconds kHotkeyRepeatGuard{250};

// The thread body. Returns only when it cannot set up, grabbed nothing, or
// the display connection is lost; otherwise it runs for the life of the
// process.
void run_hotkey_listener(std::vector<HotkeyRegistrationEntry> entries, ListenerSeams seams);

// Starts the program with the arguments (streams inherited), waits for it
// and ignores the outcome.
void run_hotkey_action(const std::string& program, const std::vector<std::string>& args);

}  // namespace qf::hotkeys
