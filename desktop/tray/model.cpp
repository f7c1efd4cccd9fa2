/*
 * Fills the tray model from the configuration directory and decides between the dark and the light
 * look. That decision passes through a chain that ends at the first answer: the stored preference,
 * GTK's settings file, then the desktop's settings tools, which run as child processes. A separate
 * fingerprint made of file times tells a caller cheaply that a reload is due, without starting
 * those tools. No state is kept between calls; a caller that shares its model between threads must
 * lock it.
 */
#include "desktop/tray/model.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/index_journal.hpp"
#include "core/vault/layout.hpp"

namespace qf::tray {

namespace fs = std::filesystem;

namespace {

// settings.ini is a small text; anything larger is not read.
constexpr uint64_t kSettingsCap = 1u << 20;

// A desktop settings tool's standard output (invalid UTF-8 replaced);
// nothing when it cannot be started. Its exit status is not looked at.
std::optional<std::string> tool_output(std::vector<std::string> argv) {
  // The caller waits for the tool, perhaps with the model locked, so both the time (3 seconds) and
  // the output (64 KiB) are limited.
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = std::chrono::seconds(3);
  spec.output_cap = 64u << 10;
  auto r = run_process(spec);
  if (!r) return std::nullopt;
  return utf8_lossy(r->out);
}

bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

std::optional<bool> from_gtk_settings() {
  std::optional<fs::path> conf;
  // XDG_CONFIG_HOME counts only as an absolute path; when it is unset, empty or relative,
  // ~/.config is used.
  if (auto x = env_raw("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') conf = fs::path(*x);
  else if (auto h = home_dir()) conf = fs::path(*h) / ".config";
  if (!conf) return std::nullopt;
  auto text = read_file_capped(*conf / "gtk-3.0/settings.ini", kSettingsCap);
  if (!text) return std::nullopt;
  const std::string lower = ascii_lower(*text);
  // Only these four spellings mean yes, wherever they stand in the text. A value of 0 or false is
  // not taken as a no: the theme name below still decides.
  for (const char* on : {"gtk-application-prefer-dark-theme=1", "gtk-application-prefer-dark-theme = 1",
                         "gtk-application-prefer-dark-theme=true", "gtk-application-prefer-dark-theme = true"})
    if (contains(lower, on)) return true;
  size_t start = 0;
  while (start < lower.size()) {
    size_t nl = lower.find('\n', start);
    std::string line = lower.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? lower.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    if (!line.starts_with("gtk-theme-name")) continue;
    // "dark" has to be tested first: "gtk-theme-name=adwaita-dark" also contains "adwaita", which
    // would give the answer no.
    if (contains(line, "dark")) return true;
    if (contains(line, "light") || contains(line, "xfce") || contains(line, "adwaita") || contains(line, "default"))
      return false;
  }
  // No hint in the file, for instance a theme name with none of these words, so the desktop is
  // asked next.
  return std::nullopt;
}

bool from_desktop() {
  std::string desktop;
  // The variable may be a list such as "ubuntu:GNOME", which is why the tests below search in it
  // instead of comparing.
  if (auto v = env_raw("XDG_CURRENT_DESKTOP"); v && is_valid_utf8(*v)) desktop = ascii_lower(*v);
  if (contains(desktop, "xfce")) {
    // The panel's own switch goes first. When the tool prints neither "true" nor "false", the
    // theme name decides.
    if (auto mode = tool_output({"xfconf-query", "-c", "xfce4-panel", "-p", "/panels/dark-mode"})) {
      const std::string m = ascii_lower(trim(*mode));
      if (m == "true") return true;
      if (m == "false") return false;
    }
    auto name = tool_output({"xfconf-query", "-c", "xsettings", "-p", "/Net/ThemeName"});
    return name && contains(ascii_lower(*name), "dark");
  }
  if (contains(desktop, "kde")) {
    auto scheme = tool_output({"kreadconfig5", "--group", "General", "--key", "ColorScheme"});
    return scheme && contains(ascii_lower(*scheme), "dark");
  }
  // gsettings prints the value in quotes, so it is searched, not compared. A value such as
  // 'default' settles nothing and leads on to the theme name.
  if (auto scheme = tool_output({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"})) {
    const std::string s = ascii_lower(*scheme);
    if (contains(s, "prefer-light")) return false;
    if (contains(s, "prefer-dark")) return true;
  }
  auto theme = tool_output({"gsettings", "get", "org.gnome.desktop.interface", "gtk-theme"});
  if (!theme) return false;
  const std::string t = ascii_lower(*theme);
  if (contains(t, "dark")) return true;
  return false;
}

uint64_t mtime_ns(const fs::path& p) {
  struct stat st;
  // A file that cannot be examined counts as 0, so its appearing or vanishing changes the
  // fingerprint as well. Otherwise 1700000000 s and 5 ns give 1700000000000000005.
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

// The index file of a mesh's vault, as the vault names it; nothing is created.
fs::path index_file_of(const fs::path& dir, const std::string& mesh) {
  const fs::path vault = dir / "vault";
  if (eq_ignore_ascii_case(mesh, "default")) {
    struct stat st;
    const fs::path current = vault / "index-default.json";
    const fs::path legacy = vault / "index.json";
    // The older name is used only when it exists and the current one does not; with neither
    // present the current name is returned. Other meshes have one name: "Lab" gives
    // index-lab.json.
    if (::stat(current.c_str(), &st) != 0 && ::stat(legacy.c_str(), &st) == 0) return legacy;
    return current;
  }
  return vault / ("index-" + ascii_lower(mesh) + ".json");
}

}  // namespace

bool detect_dark_theme(const std::optional<std::string>& theme) {
  if (theme) {
    if (eq_ignore_ascii_case(*theme, "dark") || eq_ignore_ascii_case(*theme, "solarized")) return true;
    if (eq_ignore_ascii_case(*theme, "light") || eq_ignore_ascii_case(*theme, "sepia")) return false;
  }
  // Reached without a preference or with a value other than the four above.
  if (auto gtk = from_gtk_settings()) return *gtk;
  return from_desktop();
}

void load_tray_snapshot(TrayModel& model) {
  const fs::path dir = resolve_config_dir();
  // The theme is worked out again at each load, even without readable preferences; it then depends
  // on the desktop alone.
  if (auto prefs = load_preferences_file(join(dir, "config.json"))) model.dark = detect_dark_theme(prefs->theme);
  else model.dark = detect_dark_theme(std::nullopt);
  if (auto reg = load_mesh_registry(mesh_registry_path(dir))) {
    model.active_mesh = reg->active_mesh;
    model.meshes.clear();
    for (const auto& m : reg->meshes) model.meshes.push_back(m.name);
  }
  (void)vault::prepare_vault_paths(model.active_mesh);
}

std::string tray_fingerprint(const fs::path& dir) {
  auto reg = load_mesh_registry(mesh_registry_path(dir));
  // An unreadable registry stands for "default" here, whereas load_tray_snapshot() keeps the mesh
  // it had.
  const std::string active = reg ? reg->active_mesh : "default";
  const fs::path index = index_file_of(dir, active);
  // The journal's time is included beside the index's, so a change written only to the journal is
  // noticed too. The mesh name leads, so a switch shows even when all times are equal.
  return fmt::format("{}:{}:{}:{}:{}", active, mtime_ns(dir / "meshes.json"), mtime_ns(dir / "config.json"),
                     mtime_ns(index), mtime_ns(vault::index_journal_path(index)));
}

}  // namespace qf::tray
