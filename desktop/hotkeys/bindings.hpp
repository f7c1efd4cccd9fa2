#pragma once
// The five global hotkeys: their accelerators from config.json turned into
// the spellings each desktop wants (GTK, X keysym and modifier mask), and
// their fixed Ctrl+Alt+Shift fallbacks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qf::hotkeys {

inline constexpr uint32_t kShiftMask = 0x01;
inline constexpr uint32_t kControlMask = 0x04;
inline constexpr uint32_t kAltMask = 0x08;
inline constexpr uint32_t kSuperMask = 0x40;

struct HotkeyBinding {
  std::string id;
  std::string label;
  std::vector<std::string> args;  // the command's arguments, e.g. {"copy", "-s"}
  std::string primary_form;       // <Primary><Super>c: names the XFCE property
  std::string control_form;       // <Control><Super>c: the GNOME value
  std::vector<std::string> equivalents;  // other GTK spellings of the same keys
  std::string fallback_primary_form;
  std::string fallback_control_form;
  std::string display;           // Ctrl+Super+C
  std::string fallback_display;  // Ctrl+Alt+Shift+C
  uint32_t keysym = 0;
  uint32_t mask = 0;
  bool has_alt = false;
  char fallback_key = 0;
};

// Never fails: an accelerator without a modifier or without a key gives the
// row's default.
HotkeyBinding parse_accelerator(std::string_view configured, std::string_view default_accel, std::string_view id,
                                std::string_view label, std::vector<std::string> args, char fallback_key);

// The five bindings from config.json of the configuration directory (the
// defaults when it cannot be read), read afresh at each call.
std::vector<HotkeyBinding> hotkey_bindings();

}  // namespace qf::hotkeys
