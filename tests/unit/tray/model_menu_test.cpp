// The tray's model, menu, pixmaps and pid file, without a bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/base/process.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/transfer_state.hpp"
#include "desktop/tray/background.hpp"
#include "desktop/tray/menu.hpp"
#include "desktop/tray/model.hpp"
#include "unit/config/test_util.hpp"

namespace qf::tray {
namespace {

using qf::testing::spit;
using qf::testing::TempDir;

// Flattens one level of a menu so that a test can compare the whole level in a single assertion.
// Children are not descended into, and a separator becomes "---" whatever its own label holds.
std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.kind == MenuEntry::Kind::kSeparator ? "---" : e.label);
  return out;
}

// Here the meshes share one radio entry: their names are its options and selected is an index into
// them. The submenu therefore has seven entries however many meshes there are: radio, separator,
// status, join, create, rename, delete. Rename and delete sit at 5 and 6, the positions used
// below.
TEST(TrayMenu, TopLevelAndTheMeshSubmenu) {
  TrayModel m{"default", {"default", "work"}, false};
  auto top = build_tray_menu(m, {});
  EXPECT_EQ(labels(top), (std::vector<std::string>{"_Mesh: default", "---", "_Open Web Dashboard", "_About QuillFern",
                                                   "---", "_Quit"}));
  const auto& sub = top[0].children;
  ASSERT_EQ(sub.size(), 7u);
  EXPECT_EQ(sub[0].kind, MenuEntry::Kind::kRadio);
  EXPECT_EQ(sub[0].options, m.meshes);
  EXPECT_EQ(sub[0].selected, 0u);
  EXPECT_EQ(labels({sub.begin() + 1, sub.end()}),
            (std::vector<std::string>{"---", "_Status: 'default'", "_Join Mesh...", "_Create Mesh...",
                                      "_Rename Mesh (disabled for 'default')", "_Delete Mesh (disabled for 'default')"}));
  EXPECT_FALSE(sub[5].enabled);
  EXPECT_FALSE(sub[6].enabled);

  // The registry's spelling differs only in capitals: that option is chosen;
  // a mesh not listed selects the first.
  TrayModel work{"WORK", {"default", "work"}, false};
  // "WORK" matches option 1, "work", yet the labels and the mesh that the delete entry carries
  // keep the model's spelling.
  auto w = build_tray_menu(work, {})[0].children;
  EXPECT_EQ(w[0].selected, 1u);
  EXPECT_EQ(w[5].label, "_Rename 'WORK'...");
  EXPECT_TRUE(w[5].enabled);
  EXPECT_EQ(w[6].label, "_Delete 'WORK'...");
  EXPECT_EQ(w[6].mesh, "WORK");
  EXPECT_EQ(build_tray_menu(TrayModel{"gone", {"default", "work"}, false}, {})[0].children[0].selected, 0u);
  // The ban on renaming the default mesh also ignores capitals: "Default" is refused like
  // "default".
  EXPECT_FALSE(build_tray_menu(TrayModel{"Default", {"default"}, false}, {})[0].children[5].enabled);
}

// Ten entries are two transfer lines, the cancel item and a separator, followed by the six entries
// of the menu without transfers.
TEST(TrayMenu, RunningTransfersComeFirst) {
  ActiveTransferEntry a;
  a.file_name = "big_file.iso";
  a.direction = "sending";
  a.total_bytes = 100;
  ActiveTransferEntry b;
  b.file_name = "photo.png";
  auto top = build_tray_menu(TrayModel{}, {a, b});
  ASSERT_EQ(top.size(), 10u);
  // A single underscore in a menu label marks the access key, so one that belongs to a file name
  // has to be doubled. The expected text is the plain transfer line with the eight characters of
  // "big_file" replaced by "big__file".
  EXPECT_EQ(top[0].label, format_transfer_line(a).replace(format_transfer_line(a).find("big_file"), 8, "big__file"));
  EXPECT_FALSE(top[0].enabled);
  EXPECT_FALSE(top[1].enabled);
  EXPECT_EQ(top[2].label, "_Cancel Active Transfer");
  EXPECT_EQ(top[2].action, MenuAction::kCancelTransfers);
  EXPECT_EQ(top[3].kind, MenuEntry::Kind::kSeparator);
  EXPECT_EQ(top[4].label, "_Mesh: default");
}

TEST(TrayIcon, TwoSizesOfEachVariant) {
  for (bool dark : {false, true}) {
    // A pixel takes four bytes, so the sizes follow from the width: 48 * 48 * 4 = 9216 and 24 * 24
    // * 4 = 2304.
    auto p = tray_icon_pixmaps(dark);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].width, 48);
    EXPECT_EQ(p[0].argb.size(), 9216u);
    EXPECT_EQ(p[1].width, 24);
    EXPECT_EQ(p[1].argb.size(), 2304u);
  }
  EXPECT_NE(tray_icon_pixmaps(false)[0].argb, tray_icon_pixmaps(true)[0].argb);
  // The corners are transparent, the middle is not.
  auto light = tray_icon_pixmaps(false)[0].argb;
  // Alpha is the first byte of each pixel. Row 24, column 24 is pixel 24 * 48 + 24 = 1176, whose
  // alpha byte is at 4704.
  EXPECT_EQ(static_cast<unsigned char>(light[0]), 0u);
  EXPECT_EQ(static_cast<unsigned char>(light[(24 * 48 + 24) * 4]), 255u);
}

// Fake desktop tools on PATH, each printing its fixed answer.
void fake_tool(const TempDir& bin, const std::string& name, const std::string& out) {
  // The script names its shell by full path and uses printf, which the shell has built in, because
  // the test leaves nothing but this directory on PATH.
  spit(bin / name, "#!/bin/sh\nprintf '%s' '" + out + "'\n");
  ::chmod((bin / name).c_str(), 0755);
}

TEST(DarkTheme, PreferenceThenGtkSettingsThenTheDesktop) {
  TempDir conf, bin;
  ::setenv("XDG_CONFIG_HOME", conf.path.c_str(), 1);
  ::setenv("PATH", bin.path.c_str(), 1);  // no tools at all
  ::setenv("XDG_CURRENT_DESKTOP", "", 1);
  struct Row {
    std::optional<std::string> pref;
    std::string settings;  // empty: no settings.ini
    std::string desktop;
    std::vector<std::pair<std::string, std::string>> tools;
    bool dark;
  };
  const std::vector<Row> rows = {
      {"DARK", "", "", {}, true},
      {"Solarized", "", "", {{"gsettings", "'prefer-light'"}}, true},
      {"Sepia", "gtk-application-prefer-dark-theme=true", "", {}, false},
      {"auto", "[Settings]\nGTK-Application-Prefer-Dark-Theme = TRUE\n", "", {}, true},
      {std::nullopt, "[Settings]\n  gtk-theme-name=Adwaita\n", "", {{"gsettings", "'prefer-dark'"}}, false},
      {std::nullopt, "gtk-theme-name=Adwaita-dark\r\n", "", {}, true},
      {std::nullopt, "gtk-theme-name=Numix\n", "GNOME", {{"gsettings", "'prefer-dark'"}}, true},
      {std::nullopt, "", "XFCE", {{"xfconf-query", "true\n"}}, true},
      {std::nullopt, "", "XFCE", {{"xfconf-query", "Greybird"}}, false},
      {std::nullopt, "", "KDE", {{"kreadconfig5", "BreezeDark"}}, true},
      {std::nullopt, "", "GNOME", {{"gsettings", "'default'"}}, false},
      {std::nullopt, "", "", {}, false},
  };
  // The sources live in the environment and on disk, so every row has to undo the one before it. A
  // settings.ini or a tool left over could answer for a row that expects no such source.
  for (const auto& r : rows) {
    std::filesystem::remove_all(conf / "gtk-3.0");
    if (!r.settings.empty()) {
      std::filesystem::create_directories(conf / "gtk-3.0");
      spit(conf / "gtk-3.0/settings.ini", r.settings);
    }
    for (const auto& e : std::filesystem::directory_iterator(bin.path)) std::filesystem::remove(e.path());
    for (const auto& [tool, out] : r.tools) fake_tool(bin, tool, out);
    ::setenv("XDG_CURRENT_DESKTOP", r.desktop.c_str(), 1);
    EXPECT_EQ(detect_dark_theme(r.pref), r.dark) << r.pref.value_or("-") << " | " << r.settings << " | " << r.desktop;
  }
}

// The fingerprint is a cheap way to see that the files changed: it starts with the active mesh's
// name and a colon, and must differ once the registry has another mesh. The snapshot is what then
// fills the model from the same files.
TEST(TrayModel, SnapshotAndFingerprintFollowTheFiles) {
  TempDir dir;
  ::setenv("QUILLFERN_CONFIG_DIR", dir.path.c_str(), 1);
  ::setenv("PATH", "/nonexistent", 1);
  spit(dir / "config.json", "{\"theme\": \"dark\"}");
  TrayModel m;
  load_tray_snapshot(m);
  // There is no meshes.json yet, so the model gets "default" as its only mesh. Its last field is
  // true because config.json asks for the dark theme; PATH offers no desktop tool that could
  // answer instead.
  EXPECT_EQ(m, (TrayModel{"default", {"default"}, true}));
  // Loading a snapshot also writes: the active mesh's vault index exists afterwards.
  EXPECT_TRUE(std::filesystem::exists(dir / "vault/index-default.json"));
  const std::string before = tray_fingerprint(dir.path);
  MeshRegistry reg = default_mesh_registry();
  reg.meshes.push_back({"lab", "11111111-1111-4111-8111-111111111111", 0});
  reg.active_mesh = "lab";
  ASSERT_TRUE(save_mesh_registry(reg, dir / "meshes.json"));
  const std::string after = tray_fingerprint(dir.path);
  EXPECT_NE(after, before);
  EXPECT_TRUE(after.starts_with("lab:"));
  // The same model is loaded a second time, so the mesh list must be replaced and not appended to.
  load_tray_snapshot(m);
  EXPECT_EQ(m.active_mesh, "lab");
  EXPECT_EQ(m.meshes, (std::vector<std::string>{"default", "lab"}));
  // meshes.json gone: the registry is written anew with "default".
  std::filesystem::remove(dir / "meshes.json");
  EXPECT_TRUE(tray_fingerprint(dir.path).starts_with("default:"));
}

TEST(TrayPidFile, OnlyOurOwnRunningApplet) {
  TempDir dir;
  // Blanks around the number are accepted, but trailing letters, a lone sign and an empty file
  // give no pid. 99999999999 does not fit a 32-bit pid_t and must be refused, since a wrapped
  // value could name some unrelated process.
  for (const auto& [text, pid] : std::vector<std::pair<std::string, std::optional<pid_t>>>{
           {"  4242\n", 4242}, {"4242", 4242}, {"", std::nullopt}, {"42x", std::nullopt}, {"-", std::nullopt},
           {"99999999999", std::nullopt}}) {
    spit(dir / "tray.pid", text);
    EXPECT_EQ(read_tray_pid(dir.path), pid) << text;
  }
  // A process of ours whose command line names both words is an applet; one
  // that does not is left alone; so is one that ended.
  ProcessSpec applet;
  // "; true": a shell that ran its last command by exec would lose its name.
  // Each in a session of its own, so its sleep ends with it (a sleep left
  // behind would hold the test's output open for a minute).
  applet.argv = {"/bin/sh", "-c", "sleep 60; true", "quillfern-tray"};
  // A new session makes the shell's pid its process group id as well, which is why the kills below
  // can pass the negative pid and reach both the shell and its sleep.
  applet.new_session = true;
  // The word after the -c script only becomes the shell's $0. It shows up in the process's command
  // line without being run, which is all the check needs.
  auto a = spawn_detached(applet);
  ProcessSpec editor;
  editor.argv = {"/bin/sh", "-c", "sleep 60; true", "vim"};
  editor.new_session = true;
  auto e = spawn_detached(editor);
  ASSERT_TRUE(a && e);
  EXPECT_TRUE(is_tray_process(*a));
  EXPECT_FALSE(is_tray_process(*e));
  EXPECT_FALSE(is_tray_process(1));
  ::kill(-*a, SIGKILL);
  ::kill(-*e, SIGKILL);
  // Another user's applet is never ours to signal.
  const uid_t other = qf::testing::test_user();
  // Trying a foreign process needs a second user to switch to; a zero here skips this part.
  if (other != 0) {
    pid_t theirs = ::fork();
    if (theirs == 0) {
      (void)::setpgid(0, 0);
      (void)::setgid(other);
      (void)::setuid(other);
      ::execl("/bin/sh", "/bin/sh", "-c", "sleep 60; true", "quillfern-tray", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Until exec replaces it, the child still shows the command line of the test. Waiting for the
    // new one, for 30 s at most, makes the refusal below depend on the owner and not on a name
    // that has yet to appear.
    while (qf::testing::slurp("/proc/" + std::to_string(theirs) + "/cmdline").find("quillfern") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(is_tray_process(theirs));
    ::kill(-theirs, SIGKILL);
    ::waitpid(theirs, nullptr, 0);
  }
}

// The text gives either the exit code or the signal with its number and name. The note about a
// core dump is added after the signal, as the last case shows with both fields set.
TEST(TrayBackground, ChildStatusTexts) {
  ProcessResult exited;
  exited.exit_code = 3;
  EXPECT_EQ(describe_child_status(exited), "exit status: 3");
  ProcessResult killed;
  killed.term_signal = SIGKILL;
  EXPECT_EQ(describe_child_status(killed), "signal: 9 (SIGKILL)");
  killed.term_signal = SIGSEGV;
  killed.core_dumped = true;
  EXPECT_EQ(describe_child_status(killed), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace qf::tray
