// The dialogs' shared rules and texts, and the script file they run.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "desktop/notify/app_icon.hpp"
#include "desktop/dialogs/info_pages.hpp"
#include "desktop/dialogs/preferences_rows.hpp"
#include "desktop/dialogs/rows.hpp"
#include "desktop/dialogs/runner.hpp"
#include "desktop/resources/embedded.hpp"
#include "unit/config/test_util.hpp"

namespace qf::dialogs {
namespace {

using qf::testing::slurp;
using qf::testing::spit;
using qf::testing::TempDir;

TEST(DialogRules, EscapingNumbersAndCells) {
  EXPECT_EQ(pango_escape("a<b&c>"), "a&lt;b&amp;c&gt;");
  // An ampersand is escaped even where it already begins an entity, so text must be escaped
  // exactly once; quotes are left alone.
  EXPECT_EQ(pango_escape("&amp; 'q' \"q\""), "&amp;amp; 'q' \"q\"");
  // A leading plus is accepted but needs digits after it. The 20-digit number exceeds 64 bits and
  // is refused instead of wrapping.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::optional<uint64_t>>>{
           {"3", 3}, {"+3", 3}, {"3a", std::nullopt}, {"-3", std::nullopt}, {"+", std::nullopt},
           {"", std::nullopt}, {"99999999999999999999", std::nullopt}})
    EXPECT_EQ(parse_row_number(in), out) << in;
  // Ages are cut down, not rounded, so 59999 ms is still 59s. A negative age, from a stamp ahead
  // of the clock, reads as just now.
  for (const auto& [age, text] : std::vector<std::pair<int64_t, std::string>>{
           {-5000, "just now"}, {999, "just now"}, {1000, "1s ago"}, {59999, "59s ago"}, {60000, "1m ago"},
           {3600000, "1h ago"}, {86400000 * 3LL, "3d ago"}})
    EXPECT_EQ(format_age(age), text) << age;
  // Units step by 1024, with one decimal for KB and MB and two for GB: 1536 / 1024 gives 1.5 KB.
  for (const auto& [size, text] : std::vector<std::pair<uint64_t, std::string>>{
           {1023, "1023 B"}, {1024, "1.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.00 GB"}, {1536, "1.5 KB"}})
    EXPECT_EQ(format_size(size), text) << size;
  // Zero selects the default of 10, and anything over 100 is cut to 100.
  EXPECT_EQ(list_limit(0), 10u);
  EXPECT_EQ(list_limit(7), 7u);
  EXPECT_EQ(list_limit(250), 100u);
  // The value ends at the next ampersand, and surrounding blanks are dropped. A bare PIN passes
  // through, and the key is found in any case.
  EXPECT_EQ(pairing_value_of(" quillfern://pair?mesh=lab&pin=123456&addr=http://10.77.0.3:5288 "), "123456");
  EXPECT_EQ(pairing_value_of("pin= 654321 "), "654321");
  EXPECT_EQ(pairing_value_of(" 123456 "), "123456");
  EXPECT_EQ(pairing_value_of("QuillFern://Pair?mesh=lab&PIN=123456"), "123456");
  // The default mesh is recognised in any case and needs no --mesh option.
  EXPECT_EQ(pairing_command_line("Default", "123456"), "quillfern pair 123456");
  EXPECT_EQ(pairing_command_line("work", "123456"), "quillfern --mesh work pair 123456");
}

TEST(DialogTexts, PeerRowsAndPages) {
  PeerEntry p;
  p.host = "10.0.0.2";
  p.port = 5288;
  p.is_trusted = true;
  p.platform = "linux";
  p.version = "vv0.13.0";
  // 21 characters is one over the limit, so 18 and an ellipsis are shown; the 20-character
  // fingerprint further down is printed whole.
  p.cert_fingerprint = std::string(21, 'a');
  const std::string row = peer_row_text("desk<1>", p);
  // The row is markup, so a peer name containing angle brackets must arrive escaped or it would be
  // parsed as a tag.
  EXPECT_NE(row.find("<b>desk&lt;1&gt;</b>"), std::string::npos) << row;
  // Repeated leading v letters in the reported version collapse to one.
  EXPECT_NE(row.find("[linux v0.13.0]"), std::string::npos) << row;
  EXPECT_NE(row.find(std::string(18, 'a') + "…"), std::string::npos) << row;
  EXPECT_NE(row.find("✓ Trusted"), std::string::npos);
  p.cert_fingerprint = std::string(20, 'b');
  // Without a version the brackets hold the platform alone, with no stray blank or v behind it.
  p.version = "";
  p.platform = "windows-x64";
  const std::string win = peer_row_text("w", p);
  EXPECT_NE(win.find("⊞"), std::string::npos) << win;
  EXPECT_NE(win.find("<tt>" + std::string(20, 'b') + "</tt>"), std::string::npos) << win;
  EXPECT_NE(win.find("[windows-x64]"), std::string::npos) << win;
  p.platform = "";
  p.cert_fingerprint = "";
  const std::string bare = peer_row_text("x", p);
  // An empty platform drops the grey label altogether, and an empty fingerprint is replaced by a
  // general mTLS text.
  EXPECT_EQ(bare.find("<span color='#9ca3af'>"), std::string::npos) << bare;
  EXPECT_NE(bare.find("mTLS Ed25519"), std::string::npos) << bare;

  StatusPage page;
  page.mesh = "a&b";
  page.node_id = "host-user-otter";
  page.mesh_id = "00000000-0000-0000-0000-000000000000";
  const std::string text = status_page_text(page);
  EXPECT_NE(text.find("No paired peers on the 'a&amp;b' network yet."), std::string::npos) << text;
  EXPECT_NE(text.find("Paired Peers Roster (0)"), std::string::npos);
  EXPECT_NE(text.find("○ Standby Network"), std::string::npos);
  // Even a default-constructed PairingInfo yields a complete page, with the loopback address as
  // its link.
  EXPECT_NE(pair_page_text("work", PairingInfo{}).find("<small><tt>http://127.0.0.1:5288/ui</tt></small>"),
            std::string::npos);
}

TEST(PreferencesFallback, RestoreDefaultsResetsOnlyTheListedSettings) {
  AppPreferences p = default_app_preferences();
  p.theme = "solarized";
  p.mru_limit = 77;
  p.hotkey_copy = "Super+F5";
  p.exclude_password_managers = false;
  p.local_peer_id = "desk-me-otter";
  p.exclude_password_managers_until_ms = 123;
  p.window_geometry["history"] = WindowGeometryEntry{};
  p.max_inline_clip_mb = 64;
  auto rows = preference_rows(p);
  // The checks below address rows by position, so adding or moving a row means updating these
  // indexes.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Theme Mode", "solarized"}));
  EXPECT_EQ(rows[7], (std::pair<std::string, std::string>{"Exclude Password Managers", "Disabled"}));
  EXPECT_EQ(rows[12].first, "Full History Window");
  // Only settings shown as rows are reset. The peer id, the exclusion end time, the window
  // geometry and the inline size have no row and must survive.
  restore_listed_defaults(p);
  const AppPreferences d = default_app_preferences();
  EXPECT_EQ(p.theme, d.theme);
  EXPECT_EQ(p.mru_limit, d.mru_limit);
  EXPECT_EQ(p.hotkey_copy, d.hotkey_copy);
  EXPECT_TRUE(p.exclude_password_managers);
  EXPECT_EQ(p.local_peer_id, "desk-me-otter");
  EXPECT_EQ(p.exclude_password_managers_until_ms, 123u);
  EXPECT_EQ(p.window_geometry.size(), 1u);
  EXPECT_EQ(p.max_inline_clip_mb, 64u);
}

TEST(GuiScript, WrittenWhenItDiffersAndOnlyThen) {
  TempDir dir;
  ::setenv("QUILLFERN_CONFIG_DIR", (dir / "qf").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const auto script = write_gui_script();
  EXPECT_EQ(script, dir / "qf/history_gui.py");
  EXPECT_EQ(slurp(script), resources::history_gui_script());
  // The directory did not exist before the call, so this is the mode that writing the script gives
  // it.
  EXPECT_EQ(qf::testing::mode_of(dir / "qf"), 0700u);
  // Writing the script also puts the icon beside it.
  EXPECT_EQ(slurp(dir / "qf/icons/quillfern.png"), resources::app_icon_png());

  // Identical: only read (its time stays). One byte off or one short: replaced.
  struct utimbuf old{1000000, 1000000};
  ::utime(script.c_str(), &old);
  (void)write_gui_script();
  struct stat st;
  ::stat(script.c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1000000);
  std::string changed(resources::history_gui_script());
  // Flipping one bit in the middle keeps the length the same, so comparing sizes alone would miss
  // it; the shortened copy covers the opposite case.
  changed[changed.size() / 2] ^= 1;
  for (const std::string& wrong : {changed, changed.substr(0, changed.size() - 1)}) {
    spit(script, wrong);
    EXPECT_TRUE(ensure_gui_script());
    EXPECT_EQ(slurp(script), resources::history_gui_script());
  }
  // A script that cannot be put in place sends the launcher to its fallback.
  std::filesystem::remove(script);
  // A directory at the script's path blocks the replacement even for root, whom file permissions
  // would not stop.
  std::filesystem::create_directory(script);
  EXPECT_FALSE(ensure_gui_script());
  EXPECT_FALSE(run_gui_script({"--about"}));
}

TEST(GuiScript, OnlyStatus99MeansNoToolkit) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"exit 99", false}, {"exit 0", true}, {"exit 1", true}, {"exit 2", true}, {"kill -KILL $$", true}};
  // Any other exit status, or death by a signal, counts as handled. Only 99 and a program that
  // cannot be started return false.
  for (const auto& [body, handled] : cases)
    EXPECT_EQ(run_command_ok(Command{{"/bin/sh", "-c", body}, {}}), handled) << body;
  EXPECT_FALSE(run_command_ok(Command{{"/nonexistent/python3"}, {}}));
}

TEST(AppIcon, InstalledWhereMissingAndNeverOverwritten) {
  TempDir dir;
  ::setenv("QUILLFERN_CONFIG_DIR", (dir / "qf").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const auto hicolor = dir / "home/.local/share/icons/hicolor/128x128/apps/quillfern.png";
  std::filesystem::create_directories(hicolor.parent_path());
  // Any content will do here: an existing file is kept because it exists, not because it matches.
  spit(hicolor, "the user's own icon");
  // The returned path is the one in use, even though nothing was written there.
  EXPECT_EQ(notify::install_app_icon(), hicolor.string());
  EXPECT_EQ(slurp(hicolor), "the user's own icon");
  // Each location is judged on its own, so the missing pixmaps copy is still installed.
  EXPECT_EQ(slurp(dir / "home/.local/share/pixmaps/quillfern.png"), resources::app_icon_png());
  EXPECT_EQ(zenity_command().argv[1], "--window-icon=" + hicolor.string());
  // The expected interpreter is worked out from the machine running the test, so either location
  // passes.
  EXPECT_EQ(python3_command().argv[0], std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "/bin/python3");
}

}  // namespace
}  // namespace qf::dialogs
