// Clipboard shortcuts pressed in the focused window.
#include <chrono>
#include <thread>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "desktop/input/keymap.hpp"
#include "desktop/input/synthesize.hpp"
#include "desktop/input/virtual_keyboard.hpp"
#include "desktop/input/xtest.hpp"

namespace qf::input {

namespace {

using namespace std::chrono_literals;

// True only when the tool ran and ended successfully, so one that is not installed counts as a
// failed step. The run has a limit of 5 s.
bool run_tool(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = StreamMode::kInherit;
  spec.stdout_mode = StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = std::chrono::milliseconds(5000);
  auto r = run_process(spec);
  return r && r->success();
}

// Empty parts are kept: "ctrl++" gives "ctrl" and two empty strings, and an empty text gives one
// empty part.
std::vector<std::string> split_plus(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('+', start);
    parts.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return parts;
}

// Compares the caller's own spelling, so only lower-case ctrl+key and ctrl+shift+key match.
// "Ctrl+V" returns false here and is left to uinput_step, which gets the lowered text. Modifiers
// are released in the reverse order of their presses.
bool wtype_step(std::string_view shortcut) {
  const auto parts = split_plus(shortcut);
  if (parts.size() == 2 && parts[0] == "ctrl") return run_tool({"wtype", "-M", "ctrl", "-k", parts[1], "-m", "ctrl"});
  if (parts.size() == 3 && parts[0] == "ctrl" && parts[1] == "shift")
    return run_tool({"wtype", "-M", "ctrl", "-M", "shift", "-k", parts[2], "-m", "shift", "-m", "ctrl"});
  return false;
}

// v, x or c when the trimmed, lower-cased text ends in "+v", "+x" or "+c".
std::optional<char> clipboard_letter(const std::string& lowered) {
  for (char c : {'v', 'x', 'c'})
    if (lowered.ends_with(std::string("+") + c)) return c;
  return std::nullopt;
}

// The virtual keyboard sends key codes, not letters, so the key that types the letter is looked up
// in the active layout; its place differs between, say, QWERTY and Dvorak.
bool uinput_step(const std::string& lowered) {
  const LayoutKeymap* keymap = active_keymap();
  if (!keymap) return false;
  auto letter = clipboard_letter(lowered);
  if (!letter) return false;
  const auto& entry = keymap->chars[static_cast<unsigned char>(*letter)];
  if (!entry) return false;
  return send_uinput_shortcut(entry->key, lowered.find("shift") != std::string::npos);
}

bool xtest_step(const std::string& lowered) {
  auto letter = clipboard_letter(lowered);
  if (!letter) return false;
  return send_xtest_shortcut(*letter, lowered.find("shift") != std::string::npos);
}

// The last resort, whose results are ignored. Modifiers are released first because a Super or Alt
// still held by the user would turn the shortcut into another one.
void xdotool_step(std::string_view shortcut) {
  const std::vector<std::string> release = {"keyup", "Super_L", "Super_R", "Control_L", "Control_R",
                                            "Shift_L", "Shift_R", "Alt_L", "Alt_R"};
  std::vector<std::string> first = {"xdotool"};
  first.insert(first.end(), release.begin(), release.end());
  (void)run_tool(first);
  std::this_thread::sleep_for(15ms);
  // These two are pressed step by step with short pauses, and only the final letter is taken from
  // the text. Other shortcuts go to xdotool as one chord.
  if (shortcut == "ctrl+shift+v" || shortcut == "ctrl+shift+c") {
    (void)run_tool({"xdotool", "keydown", "Control_L", "keydown", "Shift_L", "sleep", "0.02", "key", "--delay", "20",
                    std::string(1, shortcut.back()), "sleep", "0.01", "keyup", "Shift_L", "keyup", "Control_L"});
    return;
  }
  std::vector<std::string> general = {"xdotool", "key", "--clearmodifiers", "--delay", "20", std::string(shortcut)};
  // xdotool runs several commands in one call, so the appended list becomes a closing keyup of all
  // eight modifiers.
  general.insert(general.end(), release.begin(), release.end());
  (void)run_tool(general);
}

}  // namespace

// A step that returns true ends the search, which keeps the shortcut from being pressed twice.
// When both displays are set, the X11 steps run only after wtype and the virtual keyboard have
// failed.
void send_key_shortcut(std::string_view shortcut) {
  try {
    const std::string lowered = ascii_lower(trim(shortcut));
    if (wayland_session()) {
      if (wtype_step(shortcut)) return;
      if (uinput_step(lowered)) return;
    }
    if (x11_session()) {
      if (xtest_step(lowered)) return;
      xdotool_step(shortcut);
    }
  } catch (...) {
    // Best effort: a shortcut that cannot be sent is not sent.
  }
}

}  // namespace qf::input
