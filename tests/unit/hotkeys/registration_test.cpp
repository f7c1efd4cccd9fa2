// Registration against the desktops' own tools: xfconf-query with xfconfd
// started by a private session bus, gsettings with the keyfile backend.
#include <gtest/gtest.h>

#include "common/bus_fixture.hpp"
#include "core/base/process.hpp"
#include "desktop/hotkeys/registration.hpp"
#include "unit/config/test_util.hpp"

namespace qf::hotkeys {
namespace {

using qf::testing::BusType;
using qf::testing::PrivateBus;
using qf::testing::spit;
using qf::testing::TempDir;

// Runs a program with a 30 second limit and returns its output without the trailing newlines. A
// program that cannot be run or does not succeed gives "<failed>", which the tests also compare
// against to show that a property is absent.
std::string tool(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = std::chrono::seconds(30);
  auto r = run_process(spec);
  if (!r || !r->success()) return "<failed>";
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The -n and -t options let xfconf-query create a property that does not exist yet. The result is
// dropped, so a setup step that failed shows only in the expectations further down.
void xfconf_set(const std::string& property, const std::string& value) {
  tool({"xfconf-query", "-c", "xfce4-keyboard-shortcuts", "-p", property, "-n", "-t", "string", "-s", value});
}
std::string xfconf_get(const std::string& property) {
  return tool({"xfconf-query", "-c", "xfce4-keyboard-shortcuts", "-p", property});
}

// A user's machine: its own homes, the program named by APPIMAGE.
struct Desktop {
  // Stays ahead of program: members are initialised in declaration order, and the constructor
  // builds program from this directory.
  TempDir dir;
  std::string program;
  // Sets the environment of the whole test process and does not put it back, so each test builds
  // its own Desktop. It comes before any bus or tool is started, because child processes can only
  // inherit what is set by then.
  Desktop(const char* desktop, const char* program_name = "quillfern") : program((dir / program_name).string()) {
    spit(program, "#!/bin/sh\n");
    ::setenv("HOME", dir.path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "conf").c_str(), 1);
    ::setenv("QUILLFERN_CONFIG_DIR", (dir / "qf").c_str(), 1);
    ::setenv("APPIMAGE", program.c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", desktop, 1);
  }
  // The command line as registration is expected to write it, with the program path in double
  // quotes: for /tmp/t/quillfern and "copy -s" that is "/tmp/t/quillfern" copy -s.
  std::string cmd(const std::string& args) const { return "\"" + program + "\" " + args; }
};

TEST(XfceHotkeys, WrittenBesideTheUsersOwnShortcuts) {
  Desktop d("XFCE");
  PrivateBus bus(BusType::kSession, /*activation=*/true);
  xfconf_set("/commands/custom/<Primary><Super>c", "xterm");                // copy: taken
  xfconf_set("/commands/custom/<Primary><Super>x", "xfce4-screenshooter");  // cut: taken,
  xfconf_set("/commands/custom/<Primary><Alt><Shift>x", "thunar");          // and its fallback too
  // The same keys as paste, but under /xfwm4 and with the value "empty". Paste must still get its
  // first choice, which the query for <Primary><Super>v confirms below.
  xfconf_set("/xfwm4/custom/<Primary><Super>v", "empty");                   // not a conflict
  xfconf_set("/commands/custom/<Primary><Shift>n", "quillfern-notes.sh");   // the user's own
  // Names another path than d.program, yet carries one of our argument lists. Registration has to
  // recognise it as a leftover and remove it.
  xfconf_set("/commands/custom/<Super>F9", "\"/old/quillfern\" copy -s");   // ours, moved away since

  auto reg = register_desktop_hotkeys(false);
  EXPECT_EQ(reg.backend, kXfceBackend);
  ASSERT_EQ(reg.entries.size(), 5u);
  // get_if gives null when the status holds another alternative, so the ASSERT has to come before
  // the pointer is used.
  auto* copy = std::get_if<Fallback>(&reg.entries[0].status);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->owner, "xterm");
  // The fallback keeps the letter and trades Super for Alt+Shift: <Primary><Super>c becomes
  // <Primary><Alt><Shift>c, shown to the user as Ctrl+Alt+Shift+C.
  EXPECT_EQ(copy->fallback, "Ctrl+Alt+Shift+C");
  EXPECT_TRUE(reg.entries[0].ok);
  // Cut finds both its key and its fallback taken. The result is a Conflict that names the owner
  // of the first choice, xfce4-screenshooter and not thunar, and ok is false because no key was
  // registered.
  auto* cut = std::get_if<Conflict>(&reg.entries[1].status);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->owner, "xfce4-screenshooter");
  EXPECT_FALSE(reg.entries[1].ok);
  for (size_t i : {2u, 3u, 4u}) {
    EXPECT_TRUE(std::holds_alternative<Registered>(reg.entries[i].status)) << i;
    EXPECT_TRUE(reg.entries[i].ok) << i;
  }
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Alt><Shift>c"), d.cmd("copy -s"));
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Super>v"), d.cmd("paste"));
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Super>h"), d.cmd("popup --menu"));
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Super><Alt>h"), d.cmd("popup"));
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Super>c"), "xterm");
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Alt><Shift>x"), "thunar");
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Shift>n"), "quillfern-notes.sh");
  // The query fails because the property is gone: the leftover line on Super+F9 was removed, not
  // rewritten to the new path.
  EXPECT_EQ(xfconf_get("/commands/custom/<Super>F9"), "<failed>");

  // Again: what is ours stays ours; with force the taken keys are ours too.
  auto again = register_desktop_hotkeys(false);
  // The second run meets the paste line written by the first and must not report it as a conflict.
  // Copy remains a Fallback, since xterm still holds its first choice.
  EXPECT_TRUE(std::holds_alternative<Registered>(again.entries[2].status));
  EXPECT_TRUE(std::holds_alternative<Fallback>(again.entries[0].status));
  auto forced = register_desktop_hotkeys(true);
  EXPECT_TRUE(std::holds_alternative<Registered>(forced.entries[0].status));
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Super>c"), d.cmd("copy -s"));
  // Even a forced run leaves this line alone: it holds none of the keys we want, and a command
  // that merely begins with "quillfern" is not ours.
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Shift>n"), "quillfern-notes.sh");
}

// The command lines we wrote are ours whatever the program is called: an
// AppImage named "app-x86_64.AppImage" kept its five keys on every start.
TEST(XfceHotkeys, OurOwnLinesAreOursUnderAnyProgramName) {
  Desktop d("XFCE", "app-x86_64.AppImage");
  PrivateBus bus(BusType::kSession, /*activation=*/true);
  // Has the same file name and one of our argument lists, but lies in another directory and on a
  // key we do not ask for. It must come through all three starts unchanged.
  xfconf_set("/commands/custom/<Primary><Shift>n", "\"/opt/app-x86_64.AppImage\" paste");  // another program's
  // The first start writes the lines and the next two find them in place. A run that took its own
  // line for a stranger's would report Fallback or Conflict here.
  for (int start = 0; start < 3; ++start) {
    auto reg = register_desktop_hotkeys(false);
    ASSERT_EQ(reg.entries.size(), 5u);
    for (const auto& e : reg.entries) {
      EXPECT_TRUE(std::holds_alternative<Registered>(e.status)) << "start " << start << ": " << e.id;
      EXPECT_TRUE(e.ok) << e.id;
    }
  }
  const std::string listing = tool({"xfconf-query", "-c", "xfce4-keyboard-shortcuts", "-p", "/commands/custom", "-l", "-v"});
  size_t ours = 0;
  // Counts the full program path in the listing, stepping one character past each hit. The entry
  // under /opt does not contain that path, so five means one line per action and no extra fallback
  // lines.
  for (size_t at = listing.find(d.program); at != std::string::npos; at = listing.find(d.program, at + 1)) ++ours;
  EXPECT_EQ(ours, 5u) << listing;
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Super>c"), d.cmd("copy -s"));
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Alt><Shift>c"), "<failed>");
  EXPECT_EQ(xfconf_get("/commands/custom/<Primary><Shift>n"), "\"/opt/app-x86_64.AppImage\" paste");
}

TEST(GnomeHotkeys, OurPathsFollowOtherPrograms) {
  Desktop d("GNOME");
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  // No XFCE here: xfconf-query finds no bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (d.dir / "no-bus").string()).c_str(), 1);
  const std::string other = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
  // The list starts with one entry of another program. Ours must be appended after it, in the
  // order copy, cut, paste, menu, history.
  tool({"gsettings", "set", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings", "['" + other + "']"});

  auto reg = register_desktop_hotkeys(false);
  EXPECT_EQ(reg.backend, kGnomeBackend);
  const std::string prefix = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/quillfern-";
  EXPECT_EQ(tool({"gsettings", "get", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings"}),
            "['" + other + "', '" + prefix + "copy/', '" + prefix + "cut/', '" + prefix + "paste/', '" + prefix +
                "menu/', '" + prefix + "history/']");
  // These settings belong to a schema without a fixed path, so gsettings needs the schema name and
  // the path joined by a colon.
  const std::string copy = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:" + prefix + "copy/";
  EXPECT_EQ(tool({"gsettings", "get", copy, "binding"}), "'<Control><Super>c'");
  EXPECT_EQ(tool({"gsettings", "get", copy, "name"}), "'QuillFern Copy Selection'");
  // gsettings prints strings in single quotes of its own; the double quotes inside them belong to
  // the stored command.
  EXPECT_EQ(tool({"gsettings", "get", copy, "command"}), "'\"" + d.program + "\" copy -s'");
  for (const auto& e : reg.entries) EXPECT_TRUE(e.ok) << e.id;

  // The window manager's keys are matched as text: "<Control><Super>comma"
  // holds "<control><super>c".
  tool({"gsettings", "set", "org.gnome.desktop.wm.keybindings", "close", "['<Control><Super>comma']"});
  // The copy entry exists from the first run. This run has to change its binding to the fallback
  // in place, without listing its path a second time.
  auto moved = register_desktop_hotkeys(false);
  auto* f = std::get_if<Fallback>(&moved.entries[0].status);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->owner, "GNOME Window Manager");
  EXPECT_EQ(tool({"gsettings", "get", copy, "binding"}), "'<Control><Alt><Shift>c'");
  EXPECT_EQ(tool({"gsettings", "get", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings"})
                .find(prefix + "copy/', '" + prefix + "copy/"),
            std::string::npos);
}

TEST(InProcessHotkeys, NoDesktopLeavesThemToTheListener) {
  Desktop d("");
  ::setenv("DESKTOP_SESSION", "gnome", 1);  // not consulted: XDG_CURRENT_DESKTOP is set, if empty
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (d.dir / "no-bus").string()).c_str(), 1);
  spit(d.dir / "qf-config.json", "");
  std::filesystem::create_directories(d.dir / "qf");
  // Desktop pointed QUILLFERN_CONFIG_DIR at this directory, so the copy key is read from here and
  // must appear in the status as Super+F5.
  spit(d.dir / "qf/config.json", "{\"hotkey_copy\": \"Super+F5\"}");
  auto reg = register_desktop_hotkeys(false);
  EXPECT_EQ(reg.backend, kInProcessBackend);
  ASSERT_EQ(reg.entries.size(), 5u);
  auto* copy = std::get_if<InProcess>(&reg.entries[0].status);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->accelerator, "Super+F5");
  // ok stays false for in-process entries: no desktop holds these keys, so they are left for the
  // listener to grab.
  for (const auto& e : reg.entries) EXPECT_FALSE(e.ok);
}

}  // namespace
}  // namespace qf::hotkeys
