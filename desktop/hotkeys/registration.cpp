/*
 * Writes the hotkeys into the desktop's shortcut settings by running its command-line tools, and
 * reports what became of each. Registration builds one command line per binding, then picks XFCE,
 * the GNOME family or no desktop store at all. The XFCE and GNOME paths look for another holder of
 * the keys and choose between the accelerator asked for and its fallback. Bindings and command
 * lines travel as two parallel lists, so their order must stay the same. Recognising our own
 * earlier commands is what lets a repeated XFCE registration replace them instead of treating them
 * as foreign.
 */
#include "desktop/hotkeys/registration.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "desktop/integration/exec_quote.hpp"

namespace qf::hotkeys {

namespace {

using namespace std::chrono_literals;

const char* const kXfceChannel = "xfce4-keyboard-shortcuts";
const char* const kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
const char* const kCustomPathPrefix = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/quillfern-";

// started is false when run_process gave no result at all; status then keeps -1 and ok() is false.
struct ToolRun {
  bool started = false;
  int status = -1;
  std::string out;
  bool ok() const { return started && status == 0; }
};

// Every desktop tool of this file: argv, streams captured, bounded.
ToolRun run_tool(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = 10s;
  spec.output_cap = 4u << 20;
  auto r = run_process(spec);
  ToolRun t;
  if (!r) return t;
  t.started = true;
  // A run can fail although its exit code is 0. It becomes -1 here, so ok() does not take it for a
  // success.
  t.status = r->success() ? 0 : (r->exit_code == 0 ? -1 : r->exit_code);
  t.out = utf8_lossy(r->out);
  return t;
}

// Puts one space between arguments and quotes nothing: {"copy", "-s"} becomes copy -s. The tails
// in own_argument_tails() are compared with text of this form.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// gsettings reads a value as GVariant text first: a command line that begins
// with a quoted path is not valid GVariant text and was refused ("expected
// end of input"). A string literal says exactly what is meant.
std::string gvariant_string(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // Backslash and single quote would end or change the literal, so each gets a backslash before
    // it: it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The argument parts by which a command from an earlier program location is recognised. They are
// compared whole, so "popup" does not also match "popup --menu".
const std::vector<std::string>& own_argument_tails() {
  static const std::vector<std::string> tails = {"copy -s", "cut -s", "paste", "popup --menu", "popup"};
  return tails;
}

// Works in two passes: first it removes our commands from accelerators that are no longer wanted,
// then it places each binding. commands[i] belongs to bindings[i].
HotkeyRegistration register_xfce(const std::vector<HotkeyBinding>& bindings, const std::vector<std::string>& commands,
                                 bool force) {
  HotkeyRegistration reg{kXfceBackend, {}};
  // Our commands at accelerators no longer configured (the user changed one).
  if (auto listing = run_tool({"xfconf-query", "-c", kXfceChannel, "-p", "/commands/custom", "-l", "-v"});
      listing.ok()) {
    size_t start = 0;
    while (start < listing.out.size()) {
      size_t nl = listing.out.find('\n', start);
      std::string_view line(listing.out.data() + start,
                            (nl == std::string::npos ? listing.out.size() : nl) - start);
      start = nl == std::string::npos ? listing.out.size() : nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A listing line is the property, blanks and then the value. The value may hold blanks
      // itself, so only the first run of them separates the two.
      size_t ws = line.find_first_of(" \t");
      if (ws == std::string_view::npos) continue;
      std::string property(trim(line.substr(0, ws)));
      std::string_view value = trim(line.substr(ws));
      if (!property.starts_with("/commands/custom/") || property == "/commands/custom/override") continue;
      if (!is_own_hotkey_command(value, commands)) continue;
      bool current = false;
      // Only the exact primary spelling counts as current. Our command under another spelling, or
      // at a fallback from an earlier run, is removed too; the fallback is written again below if
      // it is still needed.
      for (const auto& b : bindings) current = current || property == "/commands/custom/" + b.primary_form;
      if (!current) (void)run_tool({"xfconf-query", "-c", kXfceChannel, "-p", property, "-r"});
    }
  }
  for (size_t i = 0; i < bindings.size(); ++i) {
    const HotkeyBinding& b = bindings[i];
    const std::string& command = commands[i];
    std::vector<std::string> candidates{b.primary_form};
    candidates.insert(candidates.end(), b.equivalents.begin(), b.equivalents.end());
    bool ours = false;
    // The first foreign holder found under any spelling of the keys. The search stops there, while
    // a command of ours only sets the flag and lets it go on.
    std::optional<std::string> owner;
    for (const auto& c : candidates) {
      if (auto v = xfce_query_shortcut("/commands/custom/" + c)) {
        if (is_own_hotkey_command(*v, commands)) {
          ours = true;
        } else {
          owner = *v;
          break;
        }
      }
      // The window manager keeps its shortcuts under a separate branch, where the value "empty"
      // means that nothing holds the key.
      if (auto wm = xfce_query_shortcut("/xfwm4/custom/" + c); wm && *wm != "empty") {
        owner = "xfwm4:" + *wm;
        break;
      }
    }
    // The status begins as Registered and tells which accelerator was chosen; whether the write
    // went through is told by ok alone.
    HotkeyRegistrationEntry e{Registered{b.display}, b.id, b.label, b.args, false};
    // A key where our command was already found is written again even if the window manager also
    // lists it.
    if (!owner || ours || force) {
      if (force) (void)run_tool({"xfconf-query", "-c", kXfceChannel, "-p", "/xfwm4/custom/" + b.primary_form, "-r"});
      bool set = xfce_set_shortcut("/commands/custom/" + b.primary_form, command);
      // If the write fails but our command was already there, the desktop still has the binding.
      e.ok = set || ours;
    } else {
      auto held = xfce_query_shortcut("/commands/custom/" + b.fallback_primary_form);
      // The fallback may be taken when it is free or already ours. Otherwise nothing is written
      // and ok stays false.
      if (!held || is_own_hotkey_command(*held, commands)) {
        e.status = Fallback{b.display, *owner, b.fallback_display};
        e.ok = xfce_set_shortcut("/commands/custom/" + b.fallback_primary_form, command);
      } else {
        e.status = Conflict{b.display, *owner};
      }
    }
    reg.entries.push_back(std::move(e));
  }
  return reg;
}

HotkeyRegistration register_gnome(const std::vector<HotkeyBinding>& bindings, const std::vector<std::string>& commands,
                                  bool force) {
  HotkeyRegistration reg{kGnomeBackend, {}};
  const std::string listed_paths = run_tool({"gsettings", "get", kMediaKeys, "custom-keybindings"}).out;
  // The setting is one whole list, written back at the end, so the user's own entries must be
  // carried along in it.
  std::vector<std::string> paths = strip_quote_chars(trim(listed_paths));
  const std::string wm = ascii_lower(run_tool({"gsettings", "list-recursively", "org.gnome.desktop.wm.keybindings"}).out);
  for (size_t i = 0; i < bindings.size(); ++i) {
    const HotkeyBinding& b = bindings[i];
    const std::string path = kCustomPathPrefix + b.id + "/";
    bool listed = false;
    for (const auto& p : paths) listed = listed || p == path;
    // Added only when missing, so that registering again does not list the same path twice.
    if (!listed) paths.push_back(path);
    HotkeyRegistrationEntry e{Registered{b.display}, b.id, b.label, b.args, false};
    std::string value = b.control_form;
    // Both sides are lowercased, since the spelling of modifiers may differ in case. The search
    // covers the listing as a whole and does not tell which action holds the keys, hence the fixed
    // owner name.
    if (!force && wm.find(ascii_lower(b.control_form)) != std::string::npos) {
      value = b.fallback_control_form;
      e.status = Fallback{b.display, "GNOME Window Manager", b.fallback_display};
    }
    // Each custom keybinding is an instance of one schema at its own path; gsettings takes that as
    // schema, colon, path.
    const std::string schema = std::string(kMediaKeys) + ".custom-keybinding:" + path;
    (void)run_tool({"gsettings", "set", schema, "name", gvariant_string("QuillFern " + b.label)});
    (void)run_tool({"gsettings", "set", schema, "command", gvariant_string(commands[i])});
    // Only this last write decides ok; the results of the name and command writes are dropped.
    e.ok = run_tool({"gsettings", "set", schema, "binding", gvariant_string(value)}).ok();
    reg.entries.push_back(std::move(e));
  }
  // Written after the loop, when the name, command and binding of each path have already been set.
  std::string list = "[";
  for (size_t i = 0; i < paths.size(); ++i) list += (i ? ", '" : "'") + paths[i] + "'";
  list += "]";
  (void)run_tool({"gsettings", "set", kMediaKeys, "custom-keybindings", list});
  return reg;
}

}  // namespace

HotkeyRegistrationReport hotkey_registration_report(const HotkeyRegistration& reg) {
  HotkeyRegistrationReport report{reg.backend, {}};
  for (const auto& e : reg.entries) {
    HotkeyRegistrationRow row;
    row.action = e.label;
    // The last branch takes whatever is not named before it, which today is Conflict alone. A new
    // status type with the same fields would land there without a compile error.
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, Registered>) {
            row.kind = HotkeyRowKind::kRegistered;
            row.binding = s.accelerator;
          } else if constexpr (std::is_same_v<T, InProcess>) {
            row.kind = HotkeyRowKind::kInProcess;
            row.binding = s.accelerator;
          } else if constexpr (std::is_same_v<T, Fallback>) {
            row.kind = HotkeyRowKind::kFallback;
            row.binding = s.fallback;
            row.primary_binding = s.accelerator;
            row.holder = s.owner;
          } else {
            row.kind = HotkeyRowKind::kConflict;
            row.binding = s.accelerator;
            row.holder = s.owner;
          }
        },
        e.status);
    report.rows.push_back(std::move(row));
  }
  return report;
}

// Registered and InProcess entries add nothing. A moved hotkey reads like "Copy: Ctrl+Alt+Shift+C
// (was Ctrl+Super+C)".
std::vector<std::string> hotkey_fallback_lines(const HotkeyRegistration& reg) {
  std::vector<std::string> lines;
  for (const auto& e : reg.entries) {
    if (auto* c = std::get_if<Conflict>(&e.status)) lines.push_back(fmt::format("{}: {} already in use", e.label, c->accelerator));
    if (auto* f = std::get_if<Fallback>(&e.status))
      lines.push_back(fmt::format("{}: {} (was {})", e.label, f->fallback, f->accelerator));
  }
  return lines;
}

std::string resolve_self_binary_path() {
  // Inside an AppImage the running executable lies in a mount that goes away with the process, so
  // a stored shortcut must name the image file itself. The variable may also be stale, which is
  // why the file is checked.
  if (auto app = env_raw("APPIMAGE"); app && !app->empty() && (*app)[0] == '/') {
    struct stat st;
    if (::stat(app->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return *app;
  }
  if (auto exe = current_exe_path()) {
    // The first test knows the usual mount place under /tmp, the second a mount in another
    // directory.
    if (!exe->starts_with("/tmp/.mount_") && exe->find("/.mount_QuillFern") == std::string::npos) return utf8_lossy(*exe);
  }
  return integration::detect_file_manager_binary_path();
}

std::string hotkey_command_line(std::string_view program, const HotkeyBinding& binding) {
  // Not a desktop-entry value: no field-code escape of "%".
  return integration::quote_command_arg(program) + " " + join_args(binding.args);
}

// Example: "/opt/QuillFern.AppImage" copy -s, with the path in quotes, is split into the path and
// the tail copy -s. The tail is known and the lowercased file name holds quillfern, so it is ours
// even when written is empty.
bool is_own_hotkey_command(std::string_view command, const std::vector<std::string>& written) {
  std::string_view v = trim(command);
  for (const auto& w : written)
    if (v == trim(w)) return true;
  if (v.empty() || v[0] != '"') return false;
  std::string path;
  size_t i = 1;
  for (; i < v.size() && v[i] != '"'; ++i) {
    // An escaped character is taken as it is, so an escaped quote does not end the path.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    path.push_back(v[i]);
  }
  // The closing quote is missing, so there is no complete path to judge.
  if (i >= v.size()) return false;
  std::string_view tail = v.substr(i + 1);
  if (tail.empty() || tail[0] != ' ') return false;
  tail.remove_prefix(1);
  bool known = false;
  for (const auto& t : own_argument_tails()) known = known || tail == t;
  if (!known) return false;
  size_t slash = path.rfind('/');
  // Only the file name counts: another program in a directory called quillfern is not ours.
  return ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1)).find("quillfern") != std::string::npos;
}

// Turns ['/a/', '/b/'] into /a/ and /b/. An empty list, which gsettings prints as @as [], gives no
// paths.
std::vector<std::string> strip_quote_chars(std::string_view text) {
  while (text.starts_with("@as ")) text.remove_prefix(4);
  while (!text.empty() && (text.front() == ' ' || text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  // An empty text still goes round once; its single item is empty and is dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start));
    while (!item.empty() && (item.front() == '\'' || item.front() == '"')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == '\'' || item.back() == '"')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool which_command(const std::string& name) { return run_tool({"which", name}).ok(); }

// A failed query and a blank value both count as no shortcut.
std::optional<std::string> xfce_query_shortcut(const std::string& property) {
  auto r = run_tool({"xfconf-query", "-c", kXfceChannel, "-p", property});
  if (!r.ok() || is_blank(r.out)) return std::nullopt;
  return std::string(trim(r.out));
}

// Setting a value alone works for a property that exists; a new one has to be created with its
// type, which the second call does.
bool xfce_set_shortcut(const std::string& property, const std::string& command) {
  if (run_tool({"xfconf-query", "-c", kXfceChannel, "-p", property, "-s", command}).ok()) return true;
  return run_tool({"xfconf-query", "-c", kXfceChannel, "-p", property, "-n", "-t", "string", "-s", command}).ok();
}

HotkeyRegistration register_desktop_hotkeys(bool force) {
  const auto bindings = hotkey_bindings();
  std::string word;
  if (auto v = env_raw("XDG_CURRENT_DESKTOP")) word = *v;
  else if (auto s = env_raw("DESKTOP_SESSION")) word = *s;
  word = ascii_lower(word);
  const std::string program = resolve_self_binary_path();
  std::vector<std::string> commands;
  for (const auto& b : bindings) commands.push_back(hotkey_command_line(program, b));

  if (word.find("xfce") != std::string::npos || which_command("xfconf-query")) {
    // The channel must really answer. If it does not, the GNOME test below still gets its turn,
    // even when the tool is installed.
    if (run_tool({"xfconf-query", "-c", kXfceChannel, "-l", "-v"}).ok()) return register_xfce(bindings, commands, force);
  }
  bool gnome_family = false;
  // Looks for parts of words, because the variable may hold several names, as in ubuntu:GNOME.
  for (const char* w : {"gnome", "ubuntu", "cinnamon", "budgie"}) gnome_family = gnome_family || word.find(w) != std::string::npos;
  if (gnome_family && which_command("gsettings")) return register_gnome(bindings, commands, force);

  HotkeyRegistration reg{kInProcessBackend, {}};
  // ok is false here, so the X11 listener does not leave a refused key to the desktop but tries
  // the fallback itself.
  for (const auto& b : bindings) reg.entries.push_back({InProcess{b.display}, b.id, b.label, b.args, false});
  return reg;
}

}  // namespace qf::hotkeys
