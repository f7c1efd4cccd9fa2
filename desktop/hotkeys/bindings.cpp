/*
 * Turns the five shortcuts stored in the preferences into bindings that hold a key combination in
 * several notations: accelerator strings, a readable label, and a modifier mask with a keysym.
 * hotkey_bindings loads config.json and calls parse_accelerator once per action with that action's
 * default. parse_accelerator sorts the text into modifiers and a key, puts the default in when
 * either is missing, and then derives the notations from that one result. A binding also carries a
 * second combination, Ctrl+Alt+Shift with a letter.
 */
#include "desktop/hotkeys/bindings.hpp"

#include <charconv>
#include <optional>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"

namespace qf::hotkeys {

namespace {

struct Mods {
  bool control = false;
  bool super = false;
  bool alt = false;
  bool shift = false;
  bool any() const { return control || super || alt || shift; }
};

// "f" and decimal digits: the number, when it fits in 32 bits.
std::optional<uint64_t> function_key_number(std::string_view lookup) {
  if (lookup.size() < 2 || lookup[0] != 'f' || !is_ascii_digits(lookup.substr(1))) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(lookup.data() + 1, lookup.data() + lookup.size(), n);
  if (ec != std::errc() || n > 0xFFFFFFFFull) return std::nullopt;
  return n;
}

std::string gtk_key_name(std::string_view lookup, std::string_view key) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"up", "Up"},           {"ins", "Insert"},     {"insert", "Insert"},      {"del", "Delete"},
      {"delete", "Delete"},   {"esc", "Escape"},     {"escape", "Escape"},      {"tab", "Tab"},
      {"end", "End"},         {"back", "BackSpace"}, {"backspace", "BackSpace"}, {"home", "Home"},
      {"pgup", "Page_Up"},    {"pageup", "Page_Up"}, {"pgdn", "Page_Down"},     {"pagedown", "Page_Down"},
      {"down", "Down"},       {"left", "Left"},      {"right", "Right"},        {"space", "space"},
      {"enter", "Return"},    {"return", "Return"}};
  for (const auto& [from, to] : kNames)
    if (lookup == from) return to;
  if (auto n = function_key_number(lookup); n && *n <= 255) {
    std::string name = "F";
    name.append(key.substr(1));
    return name;
  }
  return std::string(lookup);
}

uint32_t keysym_for(std::string_view lookup, std::string_view key, char fallback_key) {
  // For ASCII characters the X keysym equals the character code, so C and c both give 0x63.
  if (key.size() == 1) return static_cast<unsigned char>(ascii_lower(key)[0]);
  // The keysym of F1 is 0xFFBE, so the number is added to 0xFFBD: f12 gives 0xFFC9. f0 is treated
  // as f1.
  if (auto n = function_key_number(lookup)) return static_cast<uint32_t>(0xFFBDu + (*n == 0 ? 1 : *n));
  static const std::pair<const char*, uint32_t> kSyms[] = {
      {"ins", 0xFF63},  {"insert", 0xFF63}, {"del", 0xFFFF},    {"delete", 0xFFFF},   {"end", 0xFF57},
      {"tab", 0xFF09},  {"home", 0xFF50},   {"pgup", 0xFF55},   {"pageup", 0xFF55},   {"pgdn", 0xFF56},
      {"pagedown", 0xFF56}, {"back", 0xFF08}, {"backspace", 0xFF08}, {"space", 0x20}, {"enter", 0xFF0D},
      {"return", 0xFF0D}};
  for (const auto& [from, sym] : kSyms)
    if (lookup == from) return sym;
  return static_cast<unsigned char>(fallback_key);
}

}  // namespace

HotkeyBinding parse_accelerator(std::string_view configured, std::string_view default_accel, std::string_view id,
                                std::string_view label, std::vector<std::string> args, char fallback_key) {
  std::string_view text = trim(configured);
  if (text.empty()) text = default_accel;
  Mods mods;
  std::string key;
  size_t start = 0;
  // A piece between plus signs that is not a known modifier becomes the key, and a later one
  // replaces an earlier one: Ctrl+A+B gives Ctrl with B. Modifiers may come in any order and in
  // upper or lower case.
  for (;;) {
    size_t plus = text.find('+', start);
    std::string_view piece = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos
                                                                                     : plus - start));
    if (!piece.empty()) {
      const std::string up = ascii_upper(piece);
      if (up == "CTRL" || up == "CONTROL" || up == "<PRIMARY>" || up == "<CONTROL>") mods.control = true;
      else if (up == "WIN" || up == "CMD" || up == "META" || up == "SUPER" || up == "COMMAND" || up == "<SUPER>" ||
               up == "<MOD4>")
        mods.super = true;
      else if (up == "ALT" || up == "OPTION" || up == "<ALT>" || up == "<MOD1>") mods.alt = true;
      else if (up == "SHIFT" || up == "<SHIFT>") mods.shift = true;
      else key = std::string(piece);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Half a shortcut is not completed: a bare "H" or a bare "Ctrl+Alt" is replaced as a whole by
  // the default. The default is not parsed like the user's text: Ctrl and Super are set regardless
  // and Alt only if it appears, so default_accel has to be a Ctrl+Win combination. Ctrl+Win+Alt+H
  // gives Ctrl, Super, Alt and the key H.
  if (!mods.any() || key.empty()) {
    mods = Mods{.control = true, .super = true,
                .alt = ascii_upper(default_accel).find("ALT") != std::string::npos, .shift = false};
    size_t last = default_accel.rfind('+');
    key = std::string(trim(last == std::string_view::npos ? default_accel : default_accel.substr(last + 1)));
  }

  const std::string lookup = ascii_lower(key);
  const std::string gtk = gtk_key_name(lookup, key);
  const std::string display_key = key.size() == 1 ? ascii_upper(key) : key;
  const char fb = static_cast<char>(ascii_lower(std::string(1, fallback_key))[0]);

  HotkeyBinding b;
  b.id = std::string(id);
  b.label = std::string(label);
  b.args = std::move(args);
  std::string rest = std::string(mods.super ? "<Super>" : "") + (mods.alt ? "<Alt>" : "") +
                     (mods.shift ? "<Shift>" : "") + gtk;
  // The two forms differ only in the word for Control. The rest keeps the fixed order Super, Alt,
  // Shift however it was typed, so Win+Ctrl+C gives the same strings as Ctrl+Win+C.
  b.primary_form = (mods.control ? "<Primary>" : "") + rest;
  b.control_form = (mods.control ? "<Control>" : "") + rest;
  std::string display;
  for (const auto& [on, name] : {std::pair{mods.control, "Ctrl"}, std::pair{mods.super, "Super"},
                                 std::pair{mods.alt, "Alt"}, std::pair{mods.shift, "Shift"}})
    if (on) display += std::string(name) + "+";
  b.display = display + display_key;
  // Other spellings and orders of the same combination, listed for the two modifier sets that the
  // defaults use. With a different set, equivalents is not filled in.
  if (mods.control && mods.super && !mods.alt && !mods.shift)
    b.equivalents = {"<Control><Super>" + gtk, "<Primary><Mod4>" + gtk, "<Super><Primary>" + gtk};
  else if (mods.control && mods.super && mods.alt && !mods.shift)
    b.equivalents = {"<Control><Super><Alt>" + gtk, "<Primary><Alt><Super>" + gtk, "<Control><Alt><Super>" + gtk};
  b.mask = (mods.shift ? kShiftMask : 0) | (mods.control ? kControlMask : 0) | (mods.alt ? kAltMask : 0) |
           (mods.super ? kSuperMask : 0);
  b.keysym = keysym_for(lookup, key, fb);
  b.has_alt = mods.alt;
  b.fallback_key = fb;
  b.fallback_primary_form = std::string("<Primary><Alt><Shift>") + fb;
  b.fallback_control_form = std::string("<Control><Alt><Shift>") + fb;
  b.fallback_display = std::string("Ctrl+Alt+Shift+") + static_cast<char>(ascii_upper(std::string(1, fb))[0]);
  return b;
}

// A failed load yields the default shortcuts. The letters passed last must differ from one
// another, because the second combination is built from the letter alone: menu and history both
// default to H, so history passes y.
std::vector<HotkeyBinding> hotkey_bindings() {
  auto loaded = load_preferences_file(join(resolve_config_dir(), "config.json"));
  const AppPreferences prefs = loaded ? std::move(*loaded) : default_app_preferences();
  return {
      parse_accelerator(prefs.hotkey_copy, "Ctrl+Win+C", "copy", "Copy Selection", {"copy", "-s"}, 'c'),
      parse_accelerator(prefs.hotkey_cut, "Ctrl+Win+X", "cut", "Cut Selection", {"cut", "-s"}, 'x'),
      parse_accelerator(prefs.hotkey_paste, "Ctrl+Win+V", "paste", "Paste Latest", {"paste"}, 'v'),
      parse_accelerator(prefs.hotkey_quick_menu, "Ctrl+Win+H", "menu", "Quick Menu", {"popup", "--menu"}, 'h'),
      parse_accelerator(prefs.hotkey_history, "Ctrl+Win+Alt+H", "history", "Full History Dialog", {"popup"}, 'y'),
  };
}

}  // namespace qf::hotkeys
