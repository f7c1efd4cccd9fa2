/*
 * Fixes the preferences format and the behaviour of the file functions around it. Text goes
 * through a strict reader into AppPreferences and back through a writer whose output is compared
 * byte for byte. The file loaders add path handling, defaults and normalisation on top, and a load
 * writes just when the file is missing. Saving over a file that cannot be parsed first puts a copy
 * aside, and updates read, change and write as one step so that two processes can share the file.
 */
#include "core/config/preferences.hpp"

#include "core/base/text.hpp"

#include "test_util.hpp"

namespace qf {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Key order, indentation and the lack of a final newline are all part of the comparison, so a new
// preference with a default needs a line here in the right place. An unset local_peer_id is
// written as null, while the other optional values and the empty window geometry are left out.
const char* kDefaultConfig = R"({
  "mru_limit": 10,
  "quiet_default": true,
  "status_timeout_secs": 5,
  "local_peer_id": null,
  "theme": "auto",
  "pin_icon": "pin",
  "enable_multiselect": true,
  "hotkey_copy": "Ctrl+Win+C",
  "hotkey_cut": "Ctrl+Win+X",
  "hotkey_paste": "Ctrl+Win+V",
  "hotkey_quick_menu": "Ctrl+Win+H",
  "hotkey_history": "Ctrl+Win+Alt+H",
  "mobile_tap_action": "copy",
  "mobile_double_tap_action": "preview",
  "mobile_long_press_action": "preview",
  "mobile_swipe_left_action": "delete",
  "mobile_swipe_right_action": "pin",
  "mobile_stt_mode": "offline",
  "auto_sync_screenshots": false,
  "enable_ble_transport": true,
  "pairing_timeout_mins": 10,
  "strip_rich_text_in_terminals": false,
  "max_inline_clip_mb": 16,
  "show_history_details_pane": false,
  "enable_desktop_notifications": true,
  "notify_active_mesh_clips": true,
  "notify_foreign_mesh_clips": false,
  "auto_copy_incoming_clips": true,
  "exclude_password_managers": true
})";

TEST(Preferences, DefaultTextIsExact) {
  std::string text = app_preferences_to_json(default_app_preferences());
  EXPECT_EQ(text, kDefaultConfig);
  // The 29 keys and the opening brace each end in a newline and the closing brace does not, which
  // makes 30.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
  TempDir d;
  // Neither the file nor its two parent directories exist yet, so this load creates them and
  // writes the defaults.
  auto p = load_preferences_file(d / "a" / "b" / "config.json");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(slurp(d / "a" / "b" / "config.json"), kDefaultConfig);
  EXPECT_EQ(testing::mode_of(d / "a" / "b" / "config.json"), 0600u);
  // Directories made for state files are private; the existing one is left alone.
  EXPECT_EQ(testing::mode_of(d / "a"), 0700u);
  EXPECT_EQ(testing::mode_of(d / "a" / "b"), 0700u);
  EXPECT_EQ(testing::mode_of(d.path), 0755u);
}

TEST(Preferences, StrictReaderTable) {
  // Integers must be written as integers and fit their field: 4294967295 is the top of 32 bits,
  // and 16.0 is refused although it is whole. Unknown keys are skipped, but a known key given
  // twice is an error. A geometry given as an array may not have more elements than the entry's
  // eight fields, so nine fail.
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"{}", true},
      {R"({"max_inline_clip_mb": 4294967295})", true},
      {R"({"max_inline_clip_mb": 4294967296})", false},
      {R"({"max_inline_clip_mb": 16.0})", false},
      {R"({"max_inline_clip_mb": 1e1})", false},
      {R"({"max_inline_clip_mb": -1})", false},
      {R"({"max_inline_clip_mb": "16"})", false},
      {R"({"mru_limit": 18446744073709551615})", true},
      {R"({"mru_limit": 18446744073709551616})", false},
      {R"({"quiet_default": 1})", false},
      {R"({"quiet_default": "true"})", false},
      {R"({"theme": null})", false},
      {R"({"local_peer_id": null, "history_details_splitter_pos": null})", true},
      {R"({"history_details_splitter_pos": -1})", false},
      {R"({"theme": "dark", "theme": "light"})", false},
      {R"({"unknown": {"anything": [1, null]}})", true},
      {R"({"window_geometry": null})", false},
      {R"({"window_geometry": {"h": {"x": 1.5}}})", false},
      {R"({"window_geometry": {"h": {"x": "1"}}})", false},
      {R"({"window_geometry": {"h": {"x": 2147483648}}})", false},
      {R"({"window_geometry": {"h": {"x": -2147483648, "extra": null}}})", true},
      {R"({"window_geometry": {"h": ["m", 1, 2, 3, 4, true, 5, 6, 7]}})", false},
      {R"({"window_geometry": {"h": {"x": 1}, "h": {"x": 2}}})", true},
      {R"({"window_geometry": {"h": {"x": 1, "x": 2}}})", false},
      {R"({"window_geometry": {}, "window_geometry": {}})", false},
      {R"([20, false])", true},
      {"[]", true},
      {"{} x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app_preferences_from_json(c.text).ok(), c.parses) << c.text;
  // A dialog key given twice keeps its later entry; the rest of the file reads as usual.
  auto dup = app_preferences_from_json(
      R"({"local_peer_id":"desk-me-nova","theme":"dark","window_geometry":{"history":{"x":1},"history":{"x":2}}})");
  ASSERT_TRUE(dup.ok()) << dup.error().message;
  EXPECT_EQ(dup->local_peer_id, "desk-me-nova");
  EXPECT_EQ(dup->theme, "dark");
  ASSERT_EQ(dup->window_geometry.size(), 1u);
  EXPECT_EQ(dup->window_geometry.at("history").x, 2);
  // A top-level array is read by position: 20 goes to mru_limit, false to quiet_default, and
  // fields past its end keep their defaults.
  auto arr = app_preferences_from_json("[20, false]");
  EXPECT_EQ(arr->mru_limit, 20u);
  EXPECT_FALSE(arr->quiet_default);
  EXPECT_EQ(arr->theme, "auto");
}

TEST(Preferences, RoundTripKeepsOptionalsAndGeometry) {
  // The zeros matter: an optional set to 0 must survive as a value and not be taken for unset.
  auto p = app_preferences_from_json(
      R"({"theme": "", "history_details_splitter_pos": 0, "exclude_password_managers_until_ms": 0,
          "local_peer_id": "hôte-me-nova\n",
          "window_geometry": {"history": {}, "pair": ["HDMI-1|x", 1, 2, 3, 4, true]}})");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->window_geometry.at("history"), WindowGeometryEntry{});
  // Six elements fill the first six fields, and the last two stay 0.
  EXPECT_EQ(p->window_geometry.at("pair"), (WindowGeometryEntry{"HDMI-1|x", 1, 2, 3, 4, true, 0, 0}));
  std::string text = app_preferences_to_json(*p);
  // Letters outside ASCII are written as they are, while the newline has to be escaped.
  EXPECT_NE(text.find("\"local_peer_id\": \"hôte-me-nova\\n\""), std::string::npos);
  EXPECT_NE(text.find("\"history_details_splitter_pos\": 0"), std::string::npos);
  EXPECT_NE(text.find("\"exclude_password_managers_until_ms\": 0"), std::string::npos);
  EXPECT_NE(text.find("      \"monitor_height\": 0\n"), std::string::npos);
  auto back = app_preferences_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *p);

  AppPreferences copy = clone_app_settings(*p);
  // Changing the original after cloning shows that the copy has its own geometry map.
  p->window_geometry["history"].x = 9;
  EXPECT_EQ(copy.window_geometry.at("history").x, 0);
}

TEST(Preferences, Normalisation) {
  TempDir d;
  // Action names are trimmed and lower-cased first. What is then unknown or empty falls back to
  // that field's own default, so "wave" gives copy and the empty swipe action gives pin.
  spit(d / "config.json",
       R"({"mobile_double_tap_action": "  Delete ", "mobile_tap_action": "wave", "mobile_swipe_right_action": "",
           "mobile_stt_mode": "System", "pairing_timeout_mins": 0, "max_inline_clip_mb": 6})");
  std::string before = slurp(d / "config.json");
  auto p = load_preferences_file(d / "config.json");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->mobile_double_tap_action, "delete");
  EXPECT_EQ(p->mobile_tap_action, "copy");
  EXPECT_EQ(p->mobile_swipe_right_action, "pin");
  EXPECT_EQ(p->mobile_stt_mode, "system");
  EXPECT_EQ(p->pairing_timeout_mins, 1u);
  EXPECT_EQ(p->max_inline_clip_mb, 8u);
  EXPECT_EQ(slurp(d / "config.json"), before) << "loading never writes";
  // A directory is accepted too and stands for the config.json inside it. The 0 in the file is
  // raised to one minute, hence 60000.
  EXPECT_EQ(pairing_timeout_ms(d.path), 60000u);

  // Values snap to the nearest of 1, 4, 8, 16, 32, 64 and 128, and a tie goes up: 6 lies midway
  // between 4 and 8 and gives 8. There is no step at 2, which is closer to 1 than to 4.
  struct Snap {
    uint32_t in, out;
  } snaps[] = {{0, 1}, {2, 1}, {3, 4}, {5, 4}, {6, 8}, {10, 8}, {12, 16}, {24, 32}, {48, 64}, {80, 64}, {96, 128}, {4294967295u, 128}};
  for (auto s : snaps) EXPECT_EQ(snap_inline_clip_mb(s.in), s.out) << s.in;
  EXPECT_EQ(max_inline_clip_bytes(6), 8388608u);

  // The timeout is capped at 99 minutes, so 250 gives 99 * 60000 = 5940000, while 42 passes
  // unchanged.
  for (auto [mins, ms] : std::vector<std::pair<int, uint64_t>>{{250, 5940000}, {42, 2520000}}) {
    spit(d / "config.json", "{\"pairing_timeout_mins\": " + std::to_string(mins) + "}");
    EXPECT_EQ(pairing_timeout_ms(d / "config.json"), ms);
  }
}

TEST(Preferences, LoadersOnOddPaths) {
  TempDir d;
  fs::create_directory(d / "dir");
  // The strict loader takes the path literally and fails on a directory. The lenient one below
  // looks for config.json inside it.
  auto dir = load_preferences_file(d / "dir");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message, "Failed to read " + quote_str((d / "dir").native()));
  spit(d / "dir" / "config.json", R"({"theme": "dark"})");
  EXPECT_EQ(load_preferences_or_default(d / "dir").theme, "dark");

  EXPECT_EQ(load_preferences_or_default(d / "new.json").theme, "auto");
  EXPECT_TRUE(fs::exists(d / "new.json"));
  // A file without the .json ending gives the defaults and must not be overwritten with them.
  spit(d / "plain.txt", "x");
  EXPECT_EQ(load_preferences_or_default(d / "plain.txt").theme, "auto");
  EXPECT_EQ(slurp(d / "plain.txt"), "x");
  // The ending is compared with case, so UP.JSON is treated as a directory.
  EXPECT_EQ(preferences_file_for(d / "UP.JSON"), d / "UP.JSON" / "config.json");

  // The byte 0xff cannot occur in UTF-8, so the strict loader reports an error and the lenient one
  // returns the defaults.
  spit(d / "bad.json", "{\"theme\": \"\xff\"}");
  EXPECT_FALSE(load_preferences_file(d / "bad.json").ok());
  EXPECT_EQ(load_preferences_or_default(d / "bad.json"), default_app_preferences());

  // This is valid JSON with a wrong type in one field. The load succeeds, but with the defaults
  // throughout: the readable "dark" is not kept.
  spit(d / "wrong.json", R"({"theme": "dark", "quiet_default": 1})");
  auto p = load_preferences_file(d / "wrong.json");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, default_app_preferences());
  EXPECT_EQ(slurp(d / "wrong.json"), R"({"theme": "dark", "quiet_default": 1})");
}

TEST(Preferences, UnparsableFileIsKeptBeforeTheFirstSave) {
  TempDir d;
  fs::path path = d / "config.json";
  // The fraction makes the whole file unreadable, so without a copy the save would lose the peer
  // id for good.
  std::string broken = R"({"local_peer_id": "desk-me-nova", "mru_limit": 1.5})";
  spit(path, broken);
  ASSERT_TRUE(save_preferences_file(default_app_preferences(), path).ok());
  EXPECT_EQ(slurp(path), kDefaultConfig);
  std::vector<std::string> kept;
  for (const auto& n : testing::names_in(d.path))
    if (n.starts_with("config.json.corrupt-")) kept.push_back(n);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(d / kept[0]), broken);
  EXPECT_EQ(testing::mode_of(d / kept[0]), 0600u);

}

// D3 fails closed: when no copy can be kept, nothing is written over the
// file. Root ignores directory modes, so this runs as the test user.
TEST(Preferences, NoSaveWithoutTheCopy) {
  // The test runs itself again as another user. With this argument set it is the child, which
  // tries the save and returns before the setup below.
  if (const char* dir = testing::child_arg("QF_READONLY_DIR")) {
    fs::path path = fs::path(dir) / "config.json";
    std::string before = slurp(path);
    EXPECT_FALSE(save_preferences_file(default_app_preferences(), path).ok());
    EXPECT_EQ(slurp(path), before);
    return;
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as the test user";
  uid_t user = testing::test_user();
  ASSERT_NE(user, 0u);
  TempDir d;
  spit(d / "config.json", R"({"mru_limit": 1.5})");
  // The file is made writable for everyone and the directory is not. A plain overwrite would
  // therefore work, and the save can be stopped just by the copy that cannot be created.
  ASSERT_EQ(::chown(d.path.c_str(), user, user), 0);
  ::chmod((d / "config.json").c_str(), 0666);
  ::chmod(d.path.c_str(), 0555);
  EXPECT_EQ(testing::run_self(testing::as_test_user(), testing::this_test(),
                              {{"QF_READONLY_DIR", d.path.native()}}),
            0);
  EXPECT_EQ(slurp(d / "config.json"), R"({"mru_limit": 1.5})");
}

TEST(Preferences, UpdatesFromTwoProcessesAreBothKept) {
  TempDir d;
  fs::path path = d / "config.json";
  constexpr int kRounds = 20;
  // Both processes run the loop below on the same file, which does not exist at first, and each
  // raises a field of its own. If one wrote back values read before the other's write, an
  // increment would be lost and a total would fall short.
  pid_t child = ::fork();
  for (int i = 0; i < kRounds; ++i) {
    Status s = update_preferences_file(path, [&](AppPreferences& p) -> Status {
      if (child == 0) ++p.mru_limit;
      else ++p.status_timeout_secs;
      return {};
    });
    if (child == 0 && !s.ok()) ::_exit(1);
  }
  // The child leaves through _exit so that it runs neither the checks below nor the destructor of
  // the temporary directory, which the parent still uses.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto p = load_preferences_file(path);
  // Starting from the defaults 10 and 5, twenty rounds each must give 30 and 25.
  EXPECT_EQ(p->mru_limit, 10u + kRounds);
  EXPECT_EQ(p->status_timeout_secs, 5u + kRounds);
}

}  // namespace
}  // namespace qf
