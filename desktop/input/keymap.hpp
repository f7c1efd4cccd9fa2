#pragma once
// The user's active keyboard layout, found once per process and compiled
// with libxkbcommon (loaded at run time) into a table from characters and key
// symbols to the evdev key (and the modifier) that types them: what the
// virtual keyboard needs, since it sends raw key codes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace qf::input {

inline constexpr uint16_t kKeyLeftShift = 42;
inline constexpr uint16_t kKeyRightAlt = 100;
inline constexpr uint16_t kKeyLeftCtrl = 29;

struct KeymapEntry {
  std::optional<uint16_t> modifier;  // none (level 0), left Shift (level 1) or right Alt (level 2)
  uint16_t key = 0;                  // evdev code: the XKB key code minus 8
  bool operator==(const KeymapEntry&) const = default;
};

using Utf32ToKeysym = uint32_t (*)(uint32_t);

struct LayoutKeymap {
  std::string layout;  // never empty
  std::string variant;
  std::array<std::optional<KeymapEntry>, 128> chars;  // U+0000 to U+007F
  std::unordered_map<uint32_t, KeymapEntry> symbols;  // never empty
  Utf32ToKeysym utf32_to_keysym = nullptr;            // libxkbcommon's, for the rest
};

struct LayoutPair {
  std::string layout;
  std::string variant;
  bool operator==(const LayoutPair&) const = default;
};

// Where detection looks; the defaults are the system's.
struct LayoutSources {
  // A variable's value when it is set and valid UTF-8.
  std::function<std::optional<std::string>(const char*)> env;
  // `gsettings get org.gnome.desktop.input-sources <key>`'s output when it
  // exits with 0.
  std::function<std::optional<std::string>(const std::string&)> gsettings;
  // The user's configuration directory (for kxkbrc); nothing without a home.
  std::optional<std::filesystem::path> user_config_dir;
  // Prefix of /etc/default/keyboard and /etc/X11/xorg.conf.d/00-keyboard.conf.
  std::filesystem::path root = "/";
};
LayoutSources system_layout_sources();

// The environment (XKB_DEFAULT_LAYOUT), GNOME's input sources, KDE's kxkbrc,
// Debian's keyboard settings, the X server's 00-keyboard.conf: the first
// layout found, with its variant; only the first of a list counts.
std::optional<LayoutPair> detect_keyboard_layout(const LayoutSources& sources);

// Nothing when libxkbcommon or an entry point is missing, the names do not
// compile, or no key has a single symbol.
std::optional<LayoutKeymap> load_xkb_library(const std::string& layout, const std::string& variant);

// Detected and built by the first call of the process; kept, nothing
// included, for every later call.
const LayoutKeymap* active_keymap();

}  // namespace qf::input
