/*
 * Finds the user's keyboard layout and builds a table from symbols to the key, with at most one
 * modifier, that types them. The layout sources are tried in a fixed order, and the first one to
 * give a layout name wins. libxkbcommon, loaded at run time, compiles that name into a keymap,
 * which is walked level by level to fill the table. The process-wide table is built at first use
 * and kept, so a later layout change is not noticed.
 */
#include "desktop/input/keymap.hpp"

#include <dlfcn.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "desktop/input/keysym.hpp"

namespace qf::input {

namespace {

namespace fs = std::filesystem;

// Texts from files and tools are capped: a layout name is short.
constexpr size_t kSettingsFileCap = 1u << 20;

// Settings may list several layouts and the first is used: "us, de" gives us. A list that begins
// with a comma gives an empty string.
std::string first_item(std::string_view value) {
  return std::string(trim(value.substr(0, value.find(','))));
}

// Reads at most the cap and ignores the rest. Reaching the end early is normal here, so the length
// comes from gcount, not from the stream's state. Text that is not UTF-8 counts as unreadable.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text(kSettingsFileCap, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The views point into text, so the caller must keep it alive. A final newline gives one more,
// empty line: "a\nb\n" yields a, b and an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A variant without a layout is ignored. The second lookup needs no test of s.env, because a
// layout can only have come through it.
std::optional<LayoutPair> from_environment(const LayoutSources& s) {
  auto layout = s.env ? s.env("XKB_DEFAULT_LAYOUT") : std::nullopt;
  if (!layout || first_item(*layout).empty()) return std::nullopt;
  auto variant = s.env("XKB_DEFAULT_VARIANT");
  return LayoutPair{first_item(*layout), variant ? first_item(*variant) : std::string()};
}

// Picks the first xkb pair out of the printed list: [('xkb', 'us+intl'), ('xkb', 'de')] gives
// layout us and variant intl. Sources of other kinds are passed over.
std::optional<LayoutPair> from_gnome(const LayoutSources& s) {
  if (!s.gsettings) return std::nullopt;
  // mru-sources lists the most recently used source first, so it comes closest to the layout in
  // use; sources is the configured order and serves when the first has no xkb pair.
  for (const char* key : {"mru-sources", "sources"}) {
    auto out = s.gsettings(key);
    if (!out) continue;
    const std::string text = utf8_lossy(*out);
    size_t xkb = text.find("'xkb'");
    if (xkb == std::string::npos) continue;
    // Skips the five characters of 'xkb' with its quotes, so the next quote opens the layout name.
    size_t open = text.find('\'', xkb + 5);
    if (open == std::string::npos) continue;
    size_t close = text.find('\'', open + 1);
    if (close == std::string::npos) continue;
    std::string_view value = trim(std::string_view(text).substr(open + 1, close - open - 1));
    if (value.empty()) continue;
    size_t plus = value.find('+');
    if (plus == std::string_view::npos) return LayoutPair{std::string(value), ""};
    return LayoutPair{std::string(trim(value.substr(0, plus))), std::string(trim(value.substr(plus + 1)))};
  }
  return std::nullopt;
}

// LayoutList=de,us with VariantList=nodeadkeys, gives de and nodeadkeys. The lists run in
// parallel, so an empty first variant is kept as empty and not filled from the second.
std::optional<LayoutPair> from_kde(const LayoutSources& s) {
  if (!s.user_config_dir) return std::nullopt;
  auto text = read_text(*s.user_config_dir / "kxkbrc");
  if (!text) return std::nullopt;
  std::optional<std::string> layout;
  std::string variant;
  for (std::string_view raw : lines_of(*text)) {
    std::string_view line = trim(raw);
    if (line.starts_with("LayoutList=")) {
      std::string v = first_item(line.substr(11));
      // An empty value does not erase a layout found on an earlier line; otherwise the last line
      // wins.
      if (!v.empty()) layout = v;
    } else if (line.starts_with("VariantList=")) {
      variant = first_item(line.substr(12));
    }
  }
  if (!layout) return std::nullopt;
  return LayoutPair{*layout, variant};
}

// Double quotes go first, then single ones, so a value in single quotes inside double ones comes
// out bare.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return v;
}

// Reads shell-style assignments such as XKBLAYOUT="us,de". The quotes must go before first_item,
// or us would keep its opening quote.
std::optional<LayoutPair> from_debian(const LayoutSources& s) {
  auto text = read_text(s.root / "etc/default/keyboard");
  if (!text) return std::nullopt;
  std::optional<std::string> layout;
  std::string variant;
  for (std::string_view raw : lines_of(*text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("XKBLAYOUT=")) {
      std::string v = first_item(strip_quotes(line.substr(10)));
      if (!v.empty()) layout = v;
    } else if (line.starts_with("XKBVARIANT=")) {
      variant = first_item(strip_quotes(line.substr(11)));
    }
  }
  if (!layout) return std::nullopt;
  return LayoutPair{*layout, variant};
}

// Reads lines of the form Option "XkbLayout" "us,de". Option names are matched in any case, but
// the value is taken from the line as written.
std::optional<LayoutPair> from_xorg(const LayoutSources& s) {
  auto text = read_text(s.root / "etc/X11/xorg.conf.d/00-keyboard.conf");
  if (!text) return std::nullopt;
  std::optional<std::string> layout;
  std::string variant;
  for (std::string_view raw : lines_of(*text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const std::string lower = ascii_lower(line);
    const bool is_layout = lower.find("\"xkblayout\"") != std::string::npos;
    const bool is_variant = !is_layout && lower.find("\"xkbvariant\"") != std::string::npos;
    if (!is_layout && !is_variant) continue;
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
      size_t q = line.find('"', start);
      // Cutting at each quote puts the value into the fourth piece: Option, XkbLayout, a blank,
      // us,de and the rest. A line with fewer pieces has no quoted value and is skipped.
      pieces.push_back(line.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start));
      if (q == std::string_view::npos) break;
      start = q + 1;
    }
    if (pieces.size() < 4) continue;
    std::string v = first_item(pieces[3]);
    if (is_layout) {
      if (!v.empty()) layout = v;
    } else {
      variant = v;
    }
  }
  if (!layout) return std::nullopt;
  return LayoutPair{*layout, variant};
}

// ---- libxkbcommon, loaded at run time ----

struct XkbRuleNames {
  // The library reads this struct through a pointer, so the order and types of the fields must
  // match its own xkb_rule_names.
  const char* rules;
  const char* model;
  const char* layout;
  const char* variant;
  const char* options;
};

// Pointers into libxkbcommon. Only context_set_log_level may be null, since the loader treats the
// others as required.
struct Xkb {
  void* (*context_new)(int);
  void (*context_unref)(void*);
  void (*context_set_log_level)(void*, int);
  void* (*keymap_new_from_names)(void*, const XkbRuleNames*, int);
  void (*keymap_unref)(void*);
  uint32_t (*min_keycode)(void*);
  uint32_t (*max_keycode)(void*);
  uint32_t (*num_levels_for_key)(void*, uint32_t, uint32_t);
  int (*key_get_syms_by_level)(void*, uint32_t, uint32_t, uint32_t, const uint32_t**);
  Utf32ToKeysym utf32_to_keysym;
};

// Loaded once and never unloaded: the keymap keeps a function of it.
const Xkb* xkb_library() {
  // The static runs the loader once, even with several threads calling, and a failure is
  // remembered as well.
  static const std::optional<Xkb> lib = []() -> std::optional<Xkb> {
    void* h = ::dlopen("libxkbcommon.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (!h) return std::nullopt;
    Xkb x{};
    bool ok = true;
    auto get = [&](auto& fn, const char* name, bool required = true) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      if (!fn && required) ok = false;
    };
    get(x.context_new, "xkb_context_new");
    get(x.context_unref, "xkb_context_unref");
    get(x.context_set_log_level, "xkb_context_set_log_level", false);
    get(x.keymap_new_from_names, "xkb_keymap_new_from_names");
    get(x.keymap_unref, "xkb_keymap_unref");
    get(x.min_keycode, "xkb_keymap_min_keycode");
    get(x.max_keycode, "xkb_keymap_max_keycode");
    get(x.num_levels_for_key, "xkb_keymap_num_levels_for_key");
    get(x.key_get_syms_by_level, "xkb_keymap_key_get_syms_by_level");
    get(x.utf32_to_keysym, "xkb_utf32_to_keysym");
    if (!ok) return std::nullopt;
    return x;
  }();
  return lib ? &*lib : nullptr;
}

// Takes xkb codes, which lie 8 above the kernel's: 79 here is 71 there.
bool is_keypad(uint32_t xkb_code) {
  return xkb_code == 63 || (xkb_code >= 79 && xkb_code <= 91) || xkb_code == 104 || xkb_code == 106 ||
         xkb_code == 125 || xkb_code == 126 || xkb_code == 129;
}

}  // namespace

// The real sources behind the detection. They are plain members, so a caller can hand
// detect_keyboard_layout() others.
LayoutSources system_layout_sources() {
  LayoutSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    auto v = env_raw(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  s.gsettings = [](const std::string& key) -> std::optional<std::string> {
    ProcessSpec spec;
    spec.argv = {"gsettings", "get", "org.gnome.desktop.input-sources", key};
    spec.stderr_mode = StreamMode::kNull;
    spec.output_cap = kSettingsFileCap;
    auto r = run_process(spec);
    // A missing tool, schema or key ends up here and only means that this source has nothing to
    // say.
    if (!r || !r->success()) return std::nullopt;
    return std::move(r->out);
  };
  // A relative XDG_CONFIG_HOME is treated as unset, and .config in the home directory is used.
  if (auto xdg = env_raw("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    s.user_config_dir = fs::path(*xdg);
  else if (auto home = home_dir())
    s.user_config_dir = fs::path(*home) / ".config";
  return s;
}

std::optional<LayoutPair> detect_keyboard_layout(const LayoutSources& sources) {
  // The order is the precedence: the environment, then the user's desktop settings, then the
  // system-wide files.
  for (auto source : {from_environment, from_gnome, from_kde, from_debian, from_xorg})
    if (auto found = source(sources)) return found;
  return std::nullopt;
}

std::optional<LayoutKeymap> load_xkb_library(const std::string& layout, const std::string& variant) {
  const Xkb* x = xkb_library();
  if (!x) return std::nullopt;
  // c_str() would end at an embedded null character, and the library would load a different name
  // from the one recorded in the result.
  if (layout.find('\0') != std::string::npos || variant.find('\0') != std::string::npos) return std::nullopt;
  void* ctx = x->context_new(0);
  if (!ctx) return std::nullopt;
  // Keeps the library from printing messages of its own, for example about a layout it does not
  // know.
  if (x->context_set_log_level) x->context_set_log_level(ctx, 0);
  // Null fields let the library use its defaults. The struct only borrows the two strings, which
  // outlive the call.
  const XkbRuleNames names{nullptr, nullptr, layout.c_str(), variant.c_str(), nullptr};
  void* keymap = x->keymap_new_from_names(ctx, &names, 0);
  if (!keymap) {
    x->context_unref(ctx);
    return std::nullopt;
  }
  LayoutKeymap km;
  const uint32_t lo = x->min_keycode(keymap), hi = x->max_keycode(keymap);
  // Level 0 is the plain key, 1 is with Shift and 2 with the right Alt. With levels as the outer
  // loop, a symbol that some key gives plainly is not entered with a modifier.
  for (uint32_t level = 0; level <= 2; ++level) {
    for (uint32_t code = lo; code <= hi && code >= lo; ++code) {
      // Leaves the kernel codes 1 to 127, as 9 - 8 is 1 and 135 - 8 is 127, without the keypad
      // keys.
      if (code < 9 || code > 135 || is_keypad(code)) continue;
      if (level >= x->num_levels_for_key(keymap, code, 0)) continue;
      const uint32_t* syms = nullptr;
      // Only keys that give exactly one symbol are of use; 0 means no symbol. syms points into the
      // keymap, so its value is copied before the keymap is released.
      if (x->key_get_syms_by_level(keymap, code, 0, level, &syms) != 1 || !syms || syms[0] == 0) continue;
      KeymapEntry e;
      if (level == 1) e.modifier = kKeyLeftShift;
      if (level == 2) e.modifier = kKeyRightAlt;
      // From the xkb code to the kernel's: 38 becomes 30.
      e.key = static_cast<uint16_t>(code - 8);
      km.symbols.emplace(syms[0], e);  // the first one found stays
      if (code == UINT32_MAX) break;
    }
  }
  x->keymap_unref(keymap);
  x->context_unref(ctx);
  if (km.symbols.empty()) return std::nullopt;
  // Fills a direct table for ASCII from the symbols found. A character the layout cannot type
  // keeps its initial entry.
  for (uint32_t c = 0; c < 128; ++c) {
    uint32_t sym;
    switch (c) {
      // Backspace, Tab, line feed, carriage return and Escape get their keysyms from our own
      // function instead of the library's conversion.
      case 0x08: case 0x09: case 0x0A: case 0x0D: case 0x1B:
        sym = keysym_for_char(c);
        break;
      default:
        sym = x->utf32_to_keysym(c);
    }
    if (auto it = km.symbols.find(sym); it != km.symbols.end()) km.chars[c] = it->second;
  }
  km.layout = layout;
  km.variant = variant;
  km.utf32_to_keysym = x->utf32_to_keysym;
  return km;
}

// Null means that no layout was found or that it could not be loaded. Both outcomes are kept for
// the life of the process, and the pointer stays valid as long.
const LayoutKeymap* active_keymap() {
  static const std::optional<LayoutKeymap> keymap = []() -> std::optional<LayoutKeymap> {
    auto pair = detect_keyboard_layout(system_layout_sources());
    if (!pair) return std::nullopt;
    return load_xkb_library(pair->layout, pair->variant);
  }();
  return keymap ? &*keymap : nullptr;
}

}  // namespace qf::input
