// The generated desktop files against copies written from the documented
// lines, the registration in temporary XDG homes, the Thunar merge, and the
// file-manager scripts run by sh.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "desktop/integration/entries.hpp"
#include "desktop/integration/exec_quote.hpp"
#include "desktop/integration/file_manager.hpp"
#include "unit/config/test_util.hpp"

namespace qf::integration {
namespace {

using qf::testing::mode_of;
using qf::testing::slurp;
using qf::testing::spit;
using qf::testing::TempDir;

// Reads from the source tree through QF_SOURCE_DIR, so the working directory of the test run does
// not matter.
std::string golden(const std::string& name) {
  return slurp(std::filesystem::path(QF_SOURCE_DIR) / "tests/unit/integration/golden" / name);
}

// Runs a program to its end and hands back its output. A failed start marks the test as failed and
// gives an empty result, so callers can read fields without a check of their own.
ProcessResult run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env_set = std::move(env);
  spec.timeout = std::chrono::seconds(30);
  auto r = run_process(spec);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ProcessResult{};
}

TEST(DesktopFiles, GeneratedTextsEqualTheDocumentedLines) {
  const std::string p = "/usr/bin/quillfern";
  // Pairs a golden file's name with the text generated for it. The fixed path p goes into every
  // generator, so the texts do not depend on where this machine has the program.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application.desktop", application_entry_text(p)},
      {"companion.desktop", companion_entry_text(companion_path(p))},
      {"autostart.desktop", autostart_entry_text(p)},
      {"kde-two-meshes.desktop", kde_service_menu_text(p, {"default", "Home Mesh #2", "no\nnewline"})},
      {"nemo-copy.nemo_action", nemo_action_text(p, "copy")},
      {"nemo-cut.nemo_action", nemo_action_text(p, "cut")},
      {"nemo-paste.nemo_action", nemo_action_text(p, "paste")},
      {"fm-copy.desktop", file_manager_action_text(p, "copy")},
      {"fm-cut.desktop", file_manager_action_text(p, "cut")},
      {"fm-paste.desktop", file_manager_action_text(p, "paste")},
      {"script-copy-work.sh", file_action_script_text(p, "copy", std::string("work"))},
      {"script-cut.sh", file_action_script_text(p, "cut", std::nullopt)},
      {"script-paste.sh", paste_action_script_text(p)},
      {"uca-new.xml", *merge_thunar_actions(" \n\t", p)},
  };
  // The comparison is byte for byte, so a change to a generator's wording or line order needs the
  // same change in its golden file.
  for (const auto& [name, text] : cases) EXPECT_EQ(text, golden(name)) << name;
  // One mesh: no per-mesh actions.
  EXPECT_NE(kde_service_menu_text(p, {"default"}).find("Actions=QuillFernCopy;QuillFernCut;QuillFernPaste;\n"),
            std::string::npos);
}

TEST(DesktopFiles, QuotingAndNames) {
  // Double quote, dollar, backtick and backslash each gain a backslash inside the quotes, and a
  // percent sign is doubled, because a single one starts a field code in an Exec line. So /a
  // b/"q"%x ends in \"q\"%%x. Letters beyond ASCII pass through.
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"/usr/bin/quillfern", "\"/usr/bin/quillfern\""},
      {"/a b/\"q\"%x", "\"/a b/\\\"q\\\"%%x\""},
      {"$HOME/`id`\\", "\"\\$HOME/\\`id\\`\\\\\""},
      {"/é/q", "\"/é/q\""},
  };
  for (const auto& [in, out] : quoted) EXPECT_EQ(quote_exec_arg(in), out) << in;
  // A percent sign stays single here, unlike in quote_exec_arg; the two are not interchangeable.
  EXPECT_EQ(quote_command_arg("/a%b"), "\"/a%b\"");
  // Only &, < and > are escaped. A double quote stays, so the result fits element text and not a
  // double-quoted attribute.
  EXPECT_EQ(xml_escape("a<b&c>d\"e"), "a&lt;b&amp;c&gt;d\"e");
  // Each character outside the kept set becomes one underscore, counted by character and not by
  // byte: é is two bytes but gives one. Different names can meet in one id, as "a b" and "a_b" do,
  // and the empty name becomes "default".
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"", "default"}, {"work", "work"}, {"Home Mesh #2", "Home_Mesh__2"}, {"a b", "a_b"}, {"a_b", "a_b"},
      {"é-x", "_-x"},  {"€9", "_9"}};
  for (const auto& [in, out] : ids) EXPECT_EQ(sanitize_action_id(in), out) << in;
  // The companion is looked for beside the program only when the path has a directory and the file
  // is named quillfern. An AppImage or a bare word gives the bare companion name, which leaves the
  // search to PATH.
  EXPECT_EQ(companion_path("/opt/apps/app-x86_64.AppImage"), "quillfern-desktop");
  EXPECT_EQ(companion_path("quillfern"), "quillfern-desktop");
  EXPECT_EQ(companion_path("/usr/bin/quillfern"), "/usr/bin/quillfern-desktop");
}

// Temporary XDG homes, APPIMAGE naming the program so the path is known.
struct Homes {
  // Must stay the first member: data, conf and config_dir are initialised from it, and members are
  // initialised in order of declaration.
  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path conf = dir / "conf";
  std::filesystem::path config_dir = dir / "qf";
  std::string program;
  // The argument lets a test put awkward characters into the program's path, which then runs
  // through every generated file.
  explicit Homes(const std::string& program_dir = "bin") {
    std::filesystem::create_directories(dir / program_dir);
    program = (dir / program_dir / "quillfern").string();
    spit(program, "#!/bin/sh\n");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
    ::setenv("QUILLFERN_CONFIG_DIR", config_dir.c_str(), 1);
    ::setenv("APPIMAGE", program.c_str(), 1);
  }
};

// Registers once and checks paths, modes and contents, then takes a copy of the files and
// registers again to show that the second run leaves the same bytes and modes.
TEST(DesktopRegistration, EntriesValidateKeepTheirModesAndARerunChangesNothing) {
  // A program path with a double quote and a percent sign in it.
  Homes h("in \"quotes\" 100%");
  auto first = register_desktop_integration(h.config_dir);
  ASSERT_TRUE(first) << first.error().message;
  const auto app = h.data / "applications/quillfern.desktop";
  const auto companion = h.data / "applications/quillfern-desktop.desktop";
  const auto autostart = h.conf / "autostart/quillfern-tray.desktop";
  EXPECT_EQ(first->application_entry, app);
  EXPECT_EQ(first->autostart_entry, autostart);
  // The application entry is executable for its owner, while the companion and autostart entries
  // are plain private files.
  EXPECT_EQ(mode_of(app), 0700u);
  EXPECT_EQ(mode_of(companion), 0600u);
  EXPECT_EQ(mode_of(autostart), 0600u);
  // Exec holds the quoted path with its percent sign doubled; TryExec holds the raw path, since it
  // names a file and is not split into arguments.
  EXPECT_NE(slurp(app).find("Exec=" + quote_exec_arg(h.program) + " tray %U\nTryExec=" + h.program + "\n"),
            std::string::npos);
  for (const auto& f : {app, companion}) {
    // Needs desktop-file-validate on PATH; without it run() records the failure. The awkward
    // program path makes this a check of the quoting as well.
    auto v = run({"desktop-file-validate", f.string()});
    EXPECT_TRUE(v.success()) << f << ": " << v.out << v.err;
  }
  // The autostart entry keeps its documented TrayIcon category, which the
  // validator flags (a reserved category wants OnlyShowIn).
  auto flagged = run({"desktop-file-validate", autostart.string()});
  EXPECT_FALSE(flagged.success());
  EXPECT_NE(flagged.out.find("TrayIcon"), std::string::npos) << flagged.out;

  std::vector<std::pair<std::filesystem::path, std::string>> before;
  // mimeinfo.cache is the desktop database's generated index, so its bytes are not compared.
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.dir.path))
    if (e.is_regular_file() && e.path().filename() != "mimeinfo.cache") before.emplace_back(e.path(), slurp(e.path()));
  ASSERT_TRUE(register_desktop_integration(h.config_dir));
  for (const auto& [path, text] : before) EXPECT_EQ(slurp(path), text) << path;
  // Modes are checked after the second run, because rewriting a file could keep its text and still
  // lose its mode.
  EXPECT_EQ(mode_of(app), 0700u);
  EXPECT_EQ(mode_of(h.conf / "Thunar/uca.xml"), 0600u);
  EXPECT_EQ(mode_of(h.data / "nautilus/scripts/Copy to QuillFern"), 0700u);
  EXPECT_EQ(mode_of(h.data / "kio/servicemenus/quillfern.desktop"), 0700u);
  EXPECT_EQ(mode_of(h.data / "nemo/actions/quillfern-cut.nemo_action"), 0600u);
}

TEST(DesktopRegistration, WithoutHomesOnlyWhatHasAPlace) {
  Homes h;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With HOME and XDG_DATA_HOME both gone no data directory can be worked out, but XDG_CONFIG_HOME
  // still names one. The call succeeds and leaves the application entry empty in its report.
  auto only_conf = register_desktop_integration(h.config_dir);
  ASSERT_TRUE(only_conf);
  EXPECT_FALSE(only_conf->application_entry);
  EXPECT_TRUE(only_conf->autostart_entry);
  // The expected text has no line for the application entry, which was not written. The mesh list
  // reads "default" although Homes sets up no mesh.
  EXPECT_EQ(format_integration_status(*only_conf),
            "QuillFern Desktop & File Manager Integration:\n  ✓ Binary Target      -> " + h.program +
                "\n  ✓ Session Autostart  -> " + (h.conf / "autostart/quillfern-tray.desktop").string() +
                "\n  ✓ Meshes Integrated  -> default\n");
  ::unsetenv("XDG_CONFIG_HOME");
  // Now there is no configuration directory either. Having nowhere to write is still a success,
  // with an empty report.
  auto none = register_desktop_integration(h.config_dir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->autostart_entry);
  EXPECT_FALSE(none->thunar_actions);
}

TEST(ThunarActions, TheUsersActionsStayByteForByte) {
  // The blank needs command quoting, and the ampersand and angle brackets need XML escaping, so
  // one path exercises both layers.
  const std::string p = "/opt/q&a <1>/quillfern";
  // Ends before the closing tag, so the same text serves as the start of the input file and as the
  // prefix that must survive the merge.
  const std::string user = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n\t<icon>terminal</icon>\n"
                           "\t<name>Open Terminal Here</name>\n\t<unique-id>1-2</unique-id>\n"
                           "\t<command>exo-open --launch TerminalEmulator %f</command>\n</action>\n";
  TempDir dir;
  const auto uca = dir / "uca.xml";
  spit(uca, user + "</actions>\n");
  // The first pass inserts the block and the second finds it already there. Equal results for both
  // show that the old block is replaced and not added to.
  for (int run = 0; run < 2; ++run) {
    auto r = update_thunar_actions(uca, p);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    const std::string now = slurp(uca);
    EXPECT_EQ(now.substr(0, user.size()), user);
    // Whatever follows the user's part must be exactly one block and the closing tag, so a second
    // copy of our actions would fail here.
    EXPECT_EQ(now.substr(user.size()), thunar_actions_block(p) + "</actions>\n");
  }
  // The program path is XML text inside <command>.
  EXPECT_NE(slurp(uca).find("<command>\"/opt/q&amp;a &lt;1&gt;/quillfern\" copy -f %F</command>"), std::string::npos);

  // An action the user left open stays, and our actions are not taken for
  // part of it at the next run.
  const std::string open_action = "<actions>\n<action><name>half</name>\n</actions>\n";
  auto once = merge_thunar_actions(open_action, p);
  ASSERT_TRUE(once);
  // The block goes straight before the closing tag, after the unfinished action.
  EXPECT_EQ(*once, "<actions>\n<action><name>half</name>\n" + thunar_actions_block(p) + "</actions>\n");
  // Merging the merged text again must give it back unchanged. Both sides are whole results, so an
  // error on the left would fail the comparison too.
  EXPECT_EQ(merge_thunar_actions(*once, p), once);

  // A file that holds something but no closing tag is not ours to replace;
  // neither is one we cannot read as a plain file.
  const std::string odd = "<actions>\n<action><name>mine</name></action>\n";
  spit(uca, odd);
  auto left = update_thunar_actions(uca, p);
  // Leaving the file alone is a successful call that returns false; only the inner bool tells it
  // from an update.
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
  EXPECT_EQ(slurp(uca), odd);
  const auto target = dir / "dotfiles-uca.xml";
  spit(target, user + "</actions>\n");
  // The regular file has to go first, because create_symlink fails when the name is taken.
  std::filesystem::remove(uca);
  std::filesystem::create_symlink(target, uca);
  EXPECT_FALSE(*update_thunar_actions(uca, p));
  // Both ends are checked: the link must not have been replaced by a regular file, and its target
  // must not have been written through the link.
  EXPECT_TRUE(std::filesystem::is_symlink(uca));
  EXPECT_EQ(slurp(target), user + "</actions>\n");
}

TEST(ThunarActions, InstallReportsALeftAloneFile) {
  Homes h;
  std::filesystem::create_directories(h.conf / "Thunar");
  spit(h.conf / "Thunar/uca.xml", "garbage without a closing tag");
  DesktopIntegrationReport report;
  // A Thunar file that cannot be merged does not stop the installation. It ends in one warning and
  // a false thunar_actions, while the Caja scripts are still written.
  ASSERT_TRUE(install_file_manager_actions(h.data, h.conf, h.program, {"default"}, report));
  EXPECT_FALSE(report.thunar_actions);
  // An ASSERT, because the next line reads warnings[0].
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_TRUE(report.warnings[0].starts_with("⚠️  ")) << report.warnings[0];
  EXPECT_TRUE(report.caja_scripts);
  EXPECT_EQ(slurp(h.conf / "Thunar/uca.xml"), "garbage without a closing tag");
}

// A program that prints each argument on a line of its own, between marks.
std::string argv_printer(const std::filesystem::path& path) {
  // The quoted "$@" keeps each argument whole, and the brackets show where it begins and ends, so
  // a split at a blank or an expanded star would be visible in the output.
  spit(path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(FileManagerScripts, EachSelectedPathReachesTheProgramAsOneArgument) {
  TempDir dir;
  // Characters a shell would act on, in the program path and the mesh name.
  std::filesystem::create_directories(dir / "a \"b\" $c `d`");
  const std::string program = argv_printer(dir / "a \"b\" $c `d`" / "quillfern");
  // Unescaped, the quote would end the string, the two substitutions would run, and the last
  // backslash would swallow the closing quote.
  const std::string mesh = "m\"$(touch x)`id`\\";
  const auto script = dir / "Copy to QuillFern (m)";
  ASSERT_TRUE(file_action_script(script, program, "copy", mesh));
  EXPECT_EQ(mode_of(script), 0700u);
  const std::string want = "[-m]\n[" + mesh + "]\n[copy]\n[-f]\n[/x/with blank]\n[/y/*]\n";
  // Nautilus and Caja pass the selection as lines in a variable of their own; the third run passes
  // plain arguments.
  auto nautilus = run({"sh", script.string()}, {{"NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", "/x/with blank\n/y/*\n"}});
  EXPECT_EQ(nautilus.out, want);
  auto caja = run({"sh", script.string()}, {{"CAJA_SCRIPT_SELECTED_FILE_PATHS", "/x/with blank\n/y/*\n"}});
  EXPECT_EQ(caja.out, want);
  auto plain = run({"sh", script.string(), "/x/with blank", "/y/*"});
  EXPECT_EQ(plain.out, want);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  const auto paste = dir / "Paste from QuillFern";
  ASSERT_TRUE(paste_action_script(paste, program));
  std::filesystem::create_directories(dir / "target dir");
  // With no argument and no variable the script pastes into the current directory. An argument
  // names the directory instead.
  EXPECT_EQ(run({"sh", paste.string()}).out, "[paste]\n[-o]\n[.]\n");
  EXPECT_EQ(run({"sh", paste.string(), (dir / "target dir").string()}).out,
            "[paste]\n[-o]\n[" + (dir / "target dir").string() + "]\n");
  EXPECT_EQ(run({"sh", paste.string()}, {{"NAUTILUS_SCRIPT_CURRENT_URI", "file://" + (dir / "target dir").string()}}).out,
            "[paste]\n[-o]\n[" + (dir / "target dir").string() + "]\n");
}

TEST(FileManagerScripts, PerMeshScriptsFollowTheMeshes) {
  Homes h;
  const auto scripts = h.data / "nautilus/scripts";
  std::filesystem::create_directories(scripts);
  // Stands for a script of the user's; it must be in the listing after both installs.
  spit(scripts / "My own script", "#!/bin/sh\n");
  DesktopIntegrationReport report;
  // The name with a newline gets no script. Two usable meshes remain, and each gets a copy script
  // next to the general one.
  ASSERT_TRUE(install_file_manager_actions(h.data, h.conf, h.program, {"default", "work", "bad\nname"}, report));
  auto names = qf::testing::names_in(scripts);
  EXPECT_EQ(names, (std::vector<std::string>{"Copy to QuillFern", "Copy to QuillFern (default)",
                                             "Copy to QuillFern (work)", "Cut to QuillFern", "My own script",
                                             "Paste from QuillFern"}));
  EXPECT_NE(slurp(scripts / "Copy to QuillFern (work)").find("-m \"work\" copy -f"), std::string::npos);
  // With a single mesh the per-mesh scripts of the earlier run are removed, the one for default
  // included, since the general script is enough.
  ASSERT_TRUE(install_file_manager_actions(h.data, h.conf, h.program, {"default"}, report));
  EXPECT_EQ(qf::testing::names_in(scripts),
            (std::vector<std::string>{"Copy to QuillFern", "Cut to QuillFern", "My own script", "Paste from QuillFern"}));
  // Caja's scripts live under the configuration home, Nautilus's under the data home.
  EXPECT_EQ(qf::testing::names_in(h.conf / "caja/scripts"),
            (std::vector<std::string>{"Copy to QuillFern", "Cut to QuillFern", "Paste from QuillFern"}));
}

TEST(ProgramPath, AppImageThenInstalledCopiesThenTheBareWord) {
  TempDir dir;
  spit(dir / "App.AppImage", "x");
  ::setenv("APPIMAGE", (dir / "App.AppImage").c_str(), 1);
  // An absolute APPIMAGE that names an existing file wins over every other place.
  EXPECT_EQ(detect_file_manager_binary_path(), (dir / "App.AppImage").string());
  ::setenv("APPIMAGE", "relative/App.AppImage", 1);
  ::setenv("HOME", dir.path.c_str(), 1);
  if (std::filesystem::exists("/usr/local/bin/quillfern") || std::filesystem::exists("/usr/bin/quillfern"))
    GTEST_SKIP() << "an installed quillfern comes first on this machine";
  std::filesystem::create_directories(dir / ".local/bin");
  spit(dir / ".local/bin/quillfern", "x");
  // The relative APPIMAGE is still set but passed over, so the search goes on to the copy under
  // HOME.
  EXPECT_EQ(detect_file_manager_binary_path(), (dir / ".local/bin/quillfern").string());
  // With the last copy gone the answer falls back to the bare word.
  std::filesystem::remove(dir / ".local/bin/quillfern");
  // This test program is not named quillfern.
  EXPECT_EQ(detect_file_manager_binary_path(), "quillfern");
}

}  // namespace
}  // namespace qf::integration
