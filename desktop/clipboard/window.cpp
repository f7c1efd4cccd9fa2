/*
 * Finds the window the user works in and answers from one lower-case description whether it is a
 * terminal, file manager or panel, and which label it gets. Candidates are tried as hint, focus
 * window, active window, then the stacking list from the top; the first with a class that is no
 * panel wins. With DISPLAY set and libX11 usable the X server is asked directly, otherwise
 * xdotool, xprop and xwininfo are run. One cached answer, guarded by a mutex, serves calls within
 * the same display scope, and waiting on held modifiers discards it.
 */
#include "desktop/clipboard/window.hpp"


#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/clipboard/x11_pointer.hpp"
#include "desktop/x11/xlib.hpp"
#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "core/clipboard_rules/tool_run.hpp"

namespace qf {

namespace {

// Entries must be lower case: they are searched as substrings in descriptions that have been
// lower-cased.
constexpr std::array<std::string_view, 10> kPanelNames = {
    "history_gui", "quillfern", "xfce4-panel", "mate-panel", "lxpanel",
    "gnome-panel", "plasmashell", "waybar",    "polybar",    "tint2"};

constexpr std::array<std::string_view, 12> kFileManagerNames = {
    "thunar",  "nautilus", "org.gnome.nautilus", "nemo",      "caja", "pcmanfm",
    "dolphin", "krusader", "spacefm",            "doublecmd", "xfe",  "elementary.files"};

// The name st carries its quotes because the bare letters occur in "wm_class(string)", which would
// turn every described window into a terminal.
constexpr std::array<std::string_view, 43> kTerminalNames = {
    "terminal",  "tilix",       "kitty",     "alacritty",   "wezterm",         "ghostty",
    "urxvt",     "rxvt",        "xterm",     "uxterm",      "foot",            "terminator",
    "konsole",   "yakuake",     "guake",     "tilda",       "ddterm",          "sakura",
    "termit",    "aterm",       "eterm",     "mlterm",      "roxterm",         "lilyterm",
    "evilvte",   "termite",     "pangoterm", "kgx",         "ptyxis",          "blackbox",
    "st-256color", "\"st\"",    "stterm",    "rio",         "warp",            "tabby",
    "hyper",     "terminology", "contour",   "cool-retro-term", "cosmic-term", "extraterm",
    "zutty"};

// X modifier bits: Shift 0x01, Control 0x04, Mod1 0x08, Mod4 0x40 and Mod5 0x80. Lock (0x02) and
// Mod2 (0x10, usually Num Lock) are left out, because a lock that stays on would make every wait
// run to its bound.
constexpr unsigned kModifierMask = 0xcd;

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& names) {
  for (auto n : names)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// Window tools get the helper limit: a wedged X server must not hang a paste.
std::optional<std::string> tool_output(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_clipboard_tool(program, args, kHelperToolTimeout);
  if (!run || !run->ok()) return std::nullopt;
  return std::move(run->out);
}

bool is_null_window(std::string_view id) { return id.empty() || id == "0" || id == "0x0"; }

// Picks the parent id out of the xwininfo tree output: a line such as 'Parent window id: 0x1e0000a
// "name"' gives "0x1e0000a". A parent of 0x0, as the root window has, counts as none.
std::optional<std::string> parent_window_of(const std::string& id) {
  auto out = tool_output("xwininfo", {"-id", id, "-tree"});
  if (!out) return std::nullopt;
  constexpr std::string_view kLabel = "Parent window id:";
  std::string_view text = *out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = trim(text.substr(start, end - start));
    // For a last line without a newline, end is the text size, so start passes it and the loop
    // ends.
    start = end + 1;
    if (line.size() < 17 || !line.starts_with(kLabel)) continue;
    auto rest = trim_start(line.substr(kLabel.size()));
    auto word = rest.substr(0, rest.find_first_of(" \t"));
    if (!word.starts_with("0x") || word == "0x0") continue;
    return std::string(word);
  }
  return std::nullopt;
}

// Nothing is returned both for a window without a description and for a panel, so callers simply
// move on to the next candidate.
std::optional<std::string> acceptable(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto d = describe_window(*id);
  if (!d || is_panel_or_own_window(*d)) return std::nullopt;
  return d;
}

std::optional<std::string> trimmed_output(const std::vector<std::string>& args) {
  auto out = tool_output("xdotool", args);
  if (!out) return std::nullopt;
  return std::string(trim(*out));
}

// Decodes a whole code point first, so that a multi-byte letter is not split. Empty text, or text
// that does not start with valid UTF-8, comes back unchanged.
std::string upper_first(std::string_view s) {
  char32_t cp;
  size_t len;
  if (s.empty() || !decode_utf8(s, 0, cp, len)) return std::string(s);
  std::string out = unicode_upper(s.substr(0, len));
  out.append(s.substr(len));
  return out;
}

}  // namespace

// The focus is often on an inner window that carries no class of its own, so the search climbs
// towards the root. It looks at six windows at most, the given one and five ancestors, and stops
// early when there is no further parent.
std::optional<std::string> describe_window(std::string_view window_id) {
  std::string id(trim(window_id));
  if (is_null_window(id)) return std::nullopt;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (auto out = tool_output("xprop", {"-id", id, "WM_CLASS", "WM_NAME", "_NET_WM_NAME"})) {
      auto lower = ascii_lower(utf8_lossy(*out));
      // xprop prints the type in brackets only for a property that exists, so this tells a real
      // class from a "not found" line.
      if (lower.find("wm_class(string)") != std::string::npos &&
          lower.find("wm_class:  not found") == std::string::npos)
        return lower;
    }
    auto parent = parent_window_of(id);
    if (!parent || *parent == id) return std::nullopt;
    id = *parent;
  }
  return std::nullopt;
}

bool is_panel_or_own_window(std::string_view description) {
  return contains_any(description, kPanelNames);
}
bool description_is_terminal(std::string_view description) {
  return contains_any(description, kTerminalNames);
}
bool description_is_file_manager(std::string_view description) {
  return contains_any(description, kFileManagerNames);
}

namespace {

// Base 0 takes both forms an id comes in: "0x1e0000a" and "31457290" give the same window. Empty
// text, trailing characters, overflow and zero are refused.
std::optional<unsigned long> parse_window_id(const std::string& text) {
  auto t = trim(text);
  if (t.empty()) return std::nullopt;
  std::string s(t);
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v == 0) return std::nullopt;
  return v;
}

// The same search as the tools below, asked of the X server directly: the
// hint, the focus, the active window, then the top of the stacking list.
std::optional<std::string> active_window_class_x11(X11PointerQuery& x, const std::optional<std::string>& hint) {
  auto usable = [&](std::optional<unsigned long> w) -> std::optional<std::string> {
    if (!w) return std::nullopt;
    auto d = x.describe(*w);
    if (!d || is_panel_or_own_window(*d)) return std::nullopt;
    return d;
  };
  if (hint)
    if (auto d = usable(parse_window_id(*hint))) return d;
  if (auto d = usable(x.focus_window())) return d;
  if (auto d = usable(x.active_window())) return d;
  auto ids = x.stacking_list();
  // The list runs from bottom to top, so it is read from its end. With 8 ids the indexes 7 down to
  // 2 are tried; with fewer than 6, the whole list.
  for (size_t tried = 0; tried < 6 && tried < ids.size(); ++tried)
    if (auto d = usable(ids[ids.size() - 1 - tried])) return d;
  return std::nullopt;
}

}  // namespace

namespace {

// The last answer and what it was for. An unset description is an answer too: it records that no
// usable window was found for that hint.
struct KnownWindow {
  uint64_t scope = 0;
  std::optional<std::string> hint;
  std::optional<std::string> description;
};
std::mutex known_mutex;
KnownWindow known;

// Resets the scope to 0, which the lookup never matches, so the next call asks the X server again.
void forget_known_window() {
  std::lock_guard lock(known_mutex);
  known = KnownWindow{};
}

}  // namespace

std::optional<std::string> active_window_class(const std::optional<std::string>& hint) {
  // Six tool runs cost a paste some 50 ms; libX11 answers in well under one.
  // The tools stay for a system where the library cannot be loaded.
  if (env_is_set("DISPLAY")) {
    // A command that holds a display scope asks once: paste wants the
    // window for its text (terminal or not) and again for its shortcut, a
    // few requests apart, and the second answer is the first one, unless
    // keys held in between let the user move the focus (see
    // wait_for_modifier_release).
    const uint64_t scope = x11::display_scope_serial();
    // Scope 0 must stay out of the cache: a cleared entry also has scope 0 and no hint, and would
    // be taken for a valid "no window" answer.
    if (scope != 0) {
      std::lock_guard lock(known_mutex);
      if (known.scope == scope && known.hint == hint) return known.description;
    }
    if (auto x = X11PointerQuery::open()) {
      auto d = active_window_class_x11(*x, hint);
      // The lock is taken anew rather than held during the X requests, so a slow server does not
      // block other threads on the mutex.
      if (scope != 0) {
        std::lock_guard lock(known_mutex);
        known = KnownWindow{scope, hint, d};
      }
      // Once a connection was opened its answer is final, even when empty; the tools run only when
      // none could be had.
      return d;
    }
  }
  if (auto d = acceptable(hint)) return d;
  if (auto d = acceptable(trimmed_output({"getwindowfocus"}))) return d;
  if (auto d = acceptable(trimmed_output({"getactivewindow"}))) return d;
  auto stack = tool_output("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
  if (!stack) return std::nullopt;
  // The ids follow the hash sign, separated by commas: "# 0x1a, 0x2b" yields 0x1a and 0x2b, the
  // topmost window last.
  auto hash = stack->find('#');
  if (hash == std::string::npos) return std::nullopt;
  std::vector<std::string> ids;
  std::string_view rest = std::string_view(*stack).substr(hash + 1);
  while (true) {
    size_t comma = rest.find(',');
    auto piece = trim(rest.substr(0, comma));
    if (piece.starts_with("0x") && piece != "0x0") ids.emplace_back(piece);
    // Checked after the piece is stored, so the id behind the last comma is kept.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (size_t tried = 0; tried < 6 && tried < ids.size(); ++tried) {
    if (auto d = acceptable(ids[ids.size() - 1 - tried])) return d;
  }
  return std::nullopt;
}

bool is_file_manager_window(const std::optional<std::string>& hint) {
  auto d = active_window_class(hint);
  return d && description_is_file_manager(*d);
}

bool is_terminal_window(const std::optional<std::string>& hint) {
  auto d = active_window_class(hint);
  return d && description_is_terminal(*d);
}

bool wait_for_modifier_release(std::chrono::milliseconds bound) {
  using namespace std::chrono;
  if (env_is_set("DISPLAY")) {
    if (auto x = X11PointerQuery::open()) {
      const auto end = steady_clock::now() + bound;
      bool released = false;
      for (;;) {
        auto state = x->modifier_state();
        // An unreadable state counts as released, as waiting longer would tell nothing more.
        if (!state || (*state & kModifierMask) == 0) {
          released = true;
          break;
        }
        // Keys are still held: by the time they are let go the focus may
        // be elsewhere, so the window is looked up again afterwards.
        forget_known_window();
        // Tested after the state, so even a bound of zero looks at the keys once.
        if (steady_clock::now() >= end) break;
        std::this_thread::sleep_for(milliseconds(15));
      }
      x.reset();
      // The state came from the X server after it had handled the releases,
      // and the shortcut's key events queue behind them there: the target
      // sees the releases first without a pause. On a Wayland session the
      // shortcut goes to the compositor, whose view of the keys the X
      // server does not share: a moment is left for it.
      if (env_is_set("WAYLAND_DISPLAY")) std::this_thread::sleep_for(milliseconds(30));
      return released;
    }
  }
  // There is no key state to poll here, so the result is true without knowing whether a key is
  // still down.
  std::this_thread::sleep_for(milliseconds(150));
  return true;
}

// The wait comes before the lookup because the focus can move while keys are held. The shortcut
// goes out even if the wait gave up, and an unknown window gets plain ctrl+v.
void send_paste_shortcut(const std::optional<std::string>& hint, const KeyShortcutSender& send) {
  if (!env_is_set("DISPLAY") && !env_is_set("WAYLAND_DISPLAY")) return;
  wait_for_modifier_release();
  auto d = active_window_class(hint);
  if (send) send(d && description_is_terminal(*d) ? "ctrl+shift+v" : "ctrl+v");
}

std::string source_app_label_for(const std::optional<std::string>& description) {
  if (!description) return "Desktop";
  std::string_view d = *description;
  struct Row {
    std::array<std::string_view, 4> names;
    std::string_view label;
  };
  // The first matching row wins, so order matters: "nemo-desktop" must be met before "nemo", and
  // "pcmanfm --desktop" before "pcmanfm". Likewise tilix is also a terminal name and keeps its own
  // label only because this table is searched before the terminal check.
  static constexpr std::array<Row, 11> kRows = {{
      {{"xfdesktop", "nemo-desktop", "pcmanfm --desktop", "\"desktop\""}, "Desktop"},
      {{"thunar"}, "Thunar"},
      {{"nautilus"}, "Nautilus"},
      {{"dolphin"}, "Dolphin"},
      {{"nemo"}, "Nemo"},
      {{"caja"}, "Caja"},
      {{"pcmanfm"}, "PCManFM"},
      {{"firefox", "librewolf"}, "Firefox"},
      {{"chromium", "google-chrome", "brave"}, "Chrome"},
      {{"code", "vscodium"}, "VS Code"},
      {{"tilix"}, "Tilix"},
  }};
  for (const auto& row : kRows) {
    // Rows with fewer than four names are padded with empty ones, and an empty string is found in
    // any text, so they have to be skipped.
    for (auto n : row.names)
      if (!n.empty() && d.find(n) != std::string_view::npos) return std::string(row.label);
  }
  if (description_is_terminal(d)) return "Terminal";
  if (d.find("gimp") != std::string_view::npos) return "GIMP";
  for (auto n : {"flameshot", "screenshooter", "spectacle", "gnome-screenshot"})
    if (d.find(n) != std::string_view::npos) return "Screenshot";
  // For an unlisted application the label is its class with the first letter raised: a class line
  // ending in "main", "editor" gives "Editor".
  size_t start = 0;
  while (start < d.size()) {
    size_t end = d.find('\n', start);
    if (end == std::string_view::npos) end = d.size();
    auto line = d.substr(start, end - start);
    start = end + 1;
    if (line.find("wm_class") == std::string_view::npos) continue;
    // WM_CLASS(STRING) = "instance", "Class": the class is the fourth piece
    // when the line is split at double quotes.
    std::string_view piece;
    size_t from = 0;
    for (int i = 0; i <= 3; ++i) {
      size_t next = line.find('"', from);
      piece = line.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
      if (next == std::string_view::npos) {
        // Fewer than three quotes means there is no class, so the leftover piece is dropped and
        // the next class line is tried.
        if (i < 3) piece = {};
        break;
      }
      from = next + 1;
    }
    auto name = trim(piece);
    if (!name.empty()) return upper_first(name);
  }
  return "Desktop";
}

std::string detect_source_app_label() { return source_app_label_for(active_window_class(std::nullopt)); }

// Judges by the last extension alone, without opening the file: "a.tar.gz" gives application/gzip
// and "photo.JPG" image/jpeg. A name without a dot, or with its only dot in front such as
// ".profile", is application/octet-stream.
std::string guess_mime_from_extension(const std::string& path) {
  auto name = std::filesystem::path(path).filename().native();
  if (name.empty() || name == "." || name == "..") return "application/octet-stream";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  auto ext_raw = name.substr(dot + 1);
  if (!is_valid_utf8(ext_raw)) return "application/octet-stream";
  auto ext = ascii_lower(ext_raw);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kTable = {{
      {"c", "text/plain"},        {"h", "text/plain"},          {"md", "text/plain"},
      {"rs", "text/plain"},       {"cs", "text/plain"},         {"py", "text/plain"},
      {"js", "text/plain"},       {"ts", "text/plain"},         {"sh", "text/plain"},
      {"txt", "text/plain"},      {"cpp", "text/plain"},        {"css", "text/plain"},
      {"gz", "application/gzip"}, {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},         {"svg", "image/svg+xml"},
      {"tif", "image/tiff"},      {"tiff", "image/tiff"},       {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},    {"webp", "image/webp"},       {"avif", "image/avif"},
      {"htm", "text/html"},       {"html", "text/html"},        {"rtf", "text/rtf"},
      {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},     {"mp4", "video/mp4"},         {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},     {"avi", "video/x-msvideo"},   {"pdf", "application/pdf"},
      {"zip", "application/zip"}, {"tar", "application/x-tar"}, {"xml", "application/xml"},
      {"json", "application/json"}, {"", ""},
  }};
  // Skipping the empty filler row matters for a name ending in a dot: its extension is empty and
  // would otherwise match and return an empty type.
  for (const auto& [e, m] : kTable)
    if (!e.empty() && e == ext) return std::string(m);
  return "application/octet-stream";
}

}  // namespace qf
