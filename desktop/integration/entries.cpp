/*
 * Builds the text of the user's desktop entries, writes them under the XDG homes and reports what
 * went where. register_desktop_integration settles the program path and mesh names first, then
 * hands them to the text builders and to install_file_manager_actions, which fills in further
 * fields of the same report. The text builders only return strings and touch no files. A home that
 * cannot be determined skips its part without an error, while a failed QF_CHECK step ends the call
 * and leaves the files already written in place. format_integration_status turns the finished
 * report into readable lines.
 */
#include "desktop/integration/entries.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_registry.hpp"
#include "desktop/integration/exec_quote.hpp"
#include "desktop/integration/file_manager.hpp"

namespace qf::integration {

namespace fs = std::filesystem;

namespace {

// Each item gets a newline, the last included, so a closing "" item leaves a blank line: {"a", ""}
// gives "a\n\n". The views may point at temporaries in the caller's argument list, which live
// until the call returns.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

// lstat does not follow links, so a dangling symlink counts as present and the icon copy leaves it
// alone.
bool exists_any(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Mirrors whatever application icon files exist under the web engine's name,
// so its windows find an icon too. An existing copy is kept.
void mirror_companion_icons(const fs::path& icon_theme) {
  // Source and target share a directory, so none has to be created. Errors end in ec and are
  // dropped, because a missing icon must not stop the registration; skip_existing covers a target
  // that appears after the check.
  auto copy_if_missing = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::exists(from, ec) || exists_any(to)) return;
    fs::copy_file(from, to, fs::copy_options::skip_existing, ec);
  };
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    fs::path apps = icon_theme / fmt::format("{0}x{0}", size) / "apps";
    copy_if_missing(apps / "quillfern.png", apps / "quillfern-desktop.png");
  }
  copy_if_missing(icon_theme / "scalable/apps/quillfern.svg", icon_theme / "scalable/apps/quillfern-desktop.svg");
}

// A desktop tool run with the command's own streams; true on exit status 0.
bool run_tool(std::vector<std::string> argv) {
  // An error from run_process and a non-zero exit both come back as false, so the caller cannot
  // tell a missing tool from one that failed.
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdout_mode = StreamMode::kInherit;
  spec.stderr_mode = StreamMode::kInherit;
  spec.timeout = std::chrono::seconds(30);
  auto r = run_process(spec);
  return r && r->success();
}

}  // namespace

// The suffix test ignores case. "/usr/bin/quillfern" gives "/usr/bin/quillfern-desktop", while
// plain "quillfern" has an empty parent path and gives the bare name.
std::string companion_path(std::string_view program_path) {
  if (ascii_lower(program_path).ends_with(".appimage")) return "quillfern-desktop";
  fs::path parent = fs::path(program_path).parent_path();
  if (parent.empty()) return "quillfern-desktop";
  return (parent / "quillfern-desktop").string();
}

// The path appears in two forms: quoted in Exec=, which is parsed as a command line, and as it is
// in TryExec=, which holds a plain path. "%U" is added after the quoting, so its percent sign is
// not doubled and the launcher can still replace it with the opened URLs. Each name in Actions=
// needs a "[Desktop Action ...]" group of the same name below.
std::string application_entry_text(std::string_view p) {
  const std::string q = quote_exec_arg(p);
  std::string out = join_lines({"[Desktop Entry]", "Type=Application", "Version=1.0", "Name=QuillFern",
                                "GenericName=Encrypted Clipboard Mesh",
                                "Comment=Zero-Trust Peer-to-Peer Encrypted Clipboard & File Mesh",
                                "Exec=" + q + " tray %U", "TryExec=" + std::string(p), "Icon=quillfern",
                                "Terminal=false", "Categories=Utility;FileTransfer;Settings;Security;",
                                "Keywords=clipboard;paste;copy;sync;mesh;encryption;lan;p2p;", "StartupNotify=false",
                                "StartupWMClass=quillfern", "MimeType=x-scheme-handler/quillfern;",
                                "Actions=History;Popup;Pair;Settings;CopySelection;PasteClipboard;", ""});
  out += join_lines({"[Desktop Action History]", "Name=Clipboard History", "Icon=edit-paste",
                     "Exec=" + q + " history --gui", ""});
  out += join_lines({"[Desktop Action Popup]", "Name=Quick Paste Popup", "Icon=quillfern", "Exec=" + q + " popup", ""});
  out += join_lines({"[Desktop Action Pair]", "Name=Pair Device / QR Code", "Icon=network-workgroup",
                     "Exec=" + q + " config --gui", ""});
  out += join_lines({"[Desktop Action Settings]", "Name=Preferences", "Icon=preferences-system",
                     "Exec=" + q + " config --gui", ""});
  out += join_lines({"[Desktop Action CopySelection]", "Name=Copy Selection to Mesh", "Icon=edit-copy",
                     "Exec=" + q + " copy --selection", ""});
  // The last group has no closing "" item, so the text ends with a single newline instead of a
  // blank line.
  out += join_lines({"[Desktop Action PasteClipboard]", "Name=Paste Latest Clip", "Icon=edit-paste",
                     "Exec=" + q + " paste"});
  return out;
}

// NoDisplay keeps the entry out of the menus, while StartupWMClass still lets a desktop match the
// web engine's windows to this entry and its icon.
std::string companion_entry_text(std::string_view c) {
  return join_lines({"[Desktop Entry]", "Type=Application", "Version=1.0", "Name=QuillFern Desktop",
                     "Comment=QuillFern Desktop & Web Dashboard", "Exec=" + quote_exec_arg(c),
                     "TryExec=" + std::string(c), "Icon=quillfern", "Terminal=false", "NoDisplay=true",
                     "StartupNotify=false", "StartupWMClass=quillfern-desktop"});
}

// Unlike the launcher entry, Exec= carries no "%U", since a session start has no URLs to pass. The
// X- keys are desktop-specific extensions that other desktops ignore.
std::string autostart_entry_text(std::string_view p) {
  return join_lines({"[Desktop Entry]", "Type=Application", "Version=1.0", "Name=QuillFern Tray Applet",
                     "GenericName=Encrypted Clipboard Mesh Tray",
                     "Comment=QuillFern background system tray and clipboard synchronization applet",
                     "Exec=" + quote_exec_arg(p) + " tray", "TryExec=" + std::string(p), "Icon=quillfern",
                     "Terminal=false", "Categories=Utility;TrayIcon;", "StartupNotify=false",
                     "X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-Delay=2", "X-KDE-autostart-after=panel"});
}

std::vector<std::string> registry_mesh_names(const fs::path& config_dir) {
  // A registry that fails to load is replaced by the default one and not reported, so registration
  // carries on. The names keep the registry's order.
  auto reg = load_mesh_registry(mesh_registry_path(config_dir));
  MeshRegistry r = reg ? std::move(*reg) : default_mesh_registry();
  std::vector<std::string> names;
  for (const auto& m : r.meshes) names.push_back(m.name);
  return names;
}

Result<DesktopIntegrationReport> register_desktop_integration(const fs::path& config_dir) {
  DesktopIntegrationReport report;
  report.program_path = detect_file_manager_binary_path();
  report.meshes = registry_mesh_names(config_dir);
  // A reference into the report, not a copy: program_path must stay unchanged while the steps
  // below use it.
  const std::string& p = report.program_path;

  if (auto data = data_home()) {
    const fs::path apps = *data / "applications";
    QF_CHECK(create_dir_all(apps));
    const fs::path app_entry = apps / "quillfern.desktop";
    QF_CHECK(write_file_atomic(app_entry, application_entry_text(p), 0700));
    make_owner_executable(app_entry);
    // Set only after the write has succeeded, so a path in the report stands for a file that was
    // written.
    report.application_entry = app_entry;

    // Optional, unlike the main entry: a failed write is ignored and the report does not mention
    // it.
    const fs::path companion = apps / "quillfern-desktop.desktop";
    (void)write_file_atomic(companion, companion_entry_text(companion_path(p)), 0600);
    restrict_file_mode(companion);

    mirror_companion_icons(*data / "icons/hicolor");
    // Comes after the entry is written, because the handler is registered by that file's name.
    // Failure only leaves protocol_handler false.
    report.protocol_handler = run_tool({"xdg-mime", "default", "quillfern.desktop", "x-scheme-handler/quillfern"});
    (void)run_tool({"update-desktop-database", apps.string()});
    QF_CHECK(install_file_manager_actions(*data, config_home(), p, report.meshes, report));
  }
  // Does not depend on the data home: with only a config home known, the autostart entry is still
  // written.
  if (auto conf = config_home()) {
    const fs::path autostart = *conf / "autostart";
    QF_CHECK(create_dir_all(autostart));
    const fs::path entry = autostart / "quillfern-tray.desktop";
    QF_CHECK(write_file_atomic(entry, autostart_entry_text(p), 0600));
    restrict_file_mode(entry);
    report.autostart_entry = entry;
  }
  return report;
}

std::string format_integration_status(const DesktopIntegrationReport& r) {
  std::string out = "QuillFern Desktop & File Manager Integration:\n";
  out += fmt::format("  ✓ Binary Target      -> {}\n", r.program_path);
  // Unset paths print nothing. The labels are padded by hand to 18 characters so that the arrows
  // line up with the fixed lines; a new label needs the same width.
  auto line = [&](const char* label, const std::optional<fs::path>& p) {
    if (p) out += fmt::format("  ✓ {} -> {}\n", label, p->string());
  };
  line("Application Entry ", r.application_entry);
  line("Session Autostart ", r.autostart_entry);
  if (r.protocol_handler) out += "  ✓ Protocol Handler   -> x-scheme-handler/quillfern (quillfern://)\n";
  line("GNOME Nautilus    ", r.nautilus_scripts);
  line("KDE Dolphin (KIO) ", r.kde_service_menu);
  line("Cinnamon Nemo     ", r.nemo_actions);
  line("DES-EMA Actions   ", r.file_manager_actions);
  line("XFCE Thunar (UCA) ", r.thunar_actions);
  line("MATE Caja Scripts ", r.caja_scripts);
  if (!r.meshes.empty()) {
    std::string joined;
    // The separator goes before each name once joined holds text: "home" and "work" give "home,
    // work".
    for (const auto& m : r.meshes) joined += (joined.empty() ? "" : ", ") + m;
    out += fmt::format("  ✓ Meshes Integrated  -> {}\n", joined);
  }
  for (const auto& w : r.warnings) out += w + "\n";
  return out;
}

void print_integration_status(const DesktopIntegrationReport& report) {
  const std::string text = format_integration_status(report);
  // Written by length and not as a format string, so a "%" in a path or mesh name is printed as it
  // is.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qf::integration
