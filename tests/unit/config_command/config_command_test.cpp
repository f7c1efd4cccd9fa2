/*
 * Runs the config command against a real preferences file and checks its messages, its standard
 * output and what reached the disk. Each test fills a cli::Config, passes it through the fixture's
 * config() and then reads the file back with stored(). Confirmations are expected on the error
 * stream, which leaves standard output for the listing or the JSON. One test also fills the vaults
 * of two meshes to check the purge, and the last formats a hotkey report without the fixture.
 */
#include "cli/config_command/config_command.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/vault/index.hpp"
#include "core/vault/store.hpp"
#include "unit/history/arm_fixture.hpp"

namespace qf {
namespace {

using testing_support::ArmTest;
using testing_support::Printed;

// Adds the command runner and the file readers to the shared fixture; every test starts with
// standard input at end of file.
class ConfigCommandTest : public ArmTest {
 protected:
  void SetUp() override {
    ArmTest::SetUp();
    // The prompt is only for a person at a terminal; tests never have one.
    feed_stdin_from_null();
  }
  // dup2 replaces descriptor 0 for the whole test process, so a read from standard input returns
  // end of file at once instead of hanging.
  static void feed_stdin_from_null() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(fd, 0);
    ::close(fd);
  }
  Printed config(cli::Config c) { return run_printing(run_config_command(std::move(c), ctx_)); }
  fs::path prefs_path() { return config_dir() / "config.json"; }
  // Loads the file anew on each call, so checks compare what was saved, not a copy held in memory.
  AppPreferences stored() {
    auto p = load_preferences_file(prefs_path());
    EXPECT_TRUE(p.ok());
    return *p;
  }
};

TEST_F(ConfigCommandTest, OptionsApplyInFixedOrderWithNormalisedValues) {
  cli::Config c;
  // The fields are set in a different order from the messages expected below: timeout, theme,
  // inline size is the command's own order.
  c.max_inline_clip_mb = 6;
  c.theme = "Dark";
  c.pairing_timeout_mins = 0;
  auto r = config(c);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_EQ(r.err,
            "✓ Set pairing PIN / QR timeout to 1 minutes.\n"
            "✓ Set theme to 'dark'.\n"
            "✓ Set max inline clip size to 8 MB.\n");
  EXPECT_EQ(r.out, "");
  auto p = stored();
  // Values are adjusted, not refused: a timeout of 0 is raised to 1, "Dark" is lowercased and 6 MB
  // becomes 8.
  EXPECT_EQ(p.pairing_timeout_mins, 1u);
  EXPECT_EQ(p.theme, "dark");
  EXPECT_EQ(p.max_inline_clip_mb, 8u);

  cli::Config more;
  // The upper end is clamped as well: 150 minutes is stored and reported as 99.
  more.pairing_timeout_mins = 150;
  more.pin_icon = "Emblem-Favorite";
  more.multiselect = false;
  more.json = true;
  auto j = config(more);
  ASSERT_TRUE(j.status.ok());
  EXPECT_EQ(j.err,
            "✓ Set pairing PIN / QR timeout to 99 minutes.\n"
            "✓ Set pin icon style to 'heart'.\n"
            "✓ Set multi-selection to false.\n");
  // The JSON shows the complete preferences after the change, so it must equal the file just
  // saved; the confirmations stay out of it.
  EXPECT_EQ(j.out, app_preferences_to_json(stored()) + "\n");
  EXPECT_EQ(stored().pin_icon, "heart");
  EXPECT_EQ(stored().theme, "dark");  // earlier change kept
}

TEST_F(ConfigCommandTest, InvalidValueFailsSavesNothingAndReportsNothingSet) {
  ASSERT_TRUE(config(cli::Config{}).status.ok());  // writes the defaults
  std::string before = read(prefs_path());
  struct Case {
    std::optional<std::string> theme, pin_icon;
    std::string message;
  };
  // Theme names match in any case but are not trimmed, which is why " dark" is refused and quoted
  // with its blank.
  for (const auto& k : std::vector<Case>{
           {"nope", std::nullopt, "Invalid theme 'nope'. Choose 'auto', 'light', 'sepia', 'solarized', or 'dark'."},
           {" dark", std::nullopt, "Invalid theme ' dark'. Choose 'auto', 'light', 'sepia', 'solarized', or 'dark'."},
           {std::nullopt, "bookmark", "Invalid pin icon style 'bookmark'. Choose 'pin', 'heart', or 'star'."}}) {
    cli::Config c;
    // A valid change accompanies each bad value. All options must be checked before the save, or
    // the limit of 20 would reach the file or be confirmed although the command failed.
    c.mru_limit = 20;
    c.theme = k.theme;
    c.pin_icon = k.pin_icon;
    auto r = config(c);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message, k.message);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read(prefs_path()), before);
  }
}

TEST_F(ConfigCommandTest, ListingAndJsonWithoutChanges) {
  cli::Config only_flags;
  // These three flags only modify other options and change no preference themselves, so the
  // command must still print the listing.
  only_flags.yes = true;
  only_flags.force = true;
  only_flags.duration = 5;
  auto r = config(only_flags);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out,
            "QuillFern Preferences:\n"
            "  MRU Limit: 10\n"
            "  Status Timeout: 5s\n"
            "  Pairing Timeout: 10m\n"
            "  Theme: auto\n"
            "  Pin Icon: pin\n"
            "  Multi-Selection: Enabled\n"
            "  Strip Rich in Terminals: Disabled\n"
            "  Max Inline Clip Size: 16 MB\n"
            "  Show Details Pane: Disabled\n"
            "  Desktop Notifications: Enabled\n"
            "  Exclude Password Managers: Enabled\n"
            "  Quiet Default: true\n");
  cli::Config j;
  j.json = true;
  auto js = config(j);
  EXPECT_EQ(js.out, app_preferences_to_json(default_app_preferences()) + "\n");
}

TEST_F(ConfigCommandTest, EnablingExclusionPurgesEveryMeshVault) {
  MeshRegistry reg = default_mesh_registry();
  ASSERT_TRUE(create_mesh(reg, "work").ok());
  // The purge has to learn of "work" from the saved registry, so it is written before the command
  // runs.
  ASSERT_TRUE(save_mesh_registry(reg, mesh_registry_path(config_dir())).ok());
  for (auto [mesh, n] : std::vector<std::pair<std::string, int>>{{"default", 3}, {"work", 4}}) {
    auto paths = vault::prepare_vault_paths(mesh);
    ASSERT_TRUE(paths.ok());
    // Only the first clip of each mesh gets true as the fourth argument, so the purge is checked
    // for both values. 3 clips plus 4 give the 7 in the message.
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(vault::store_clip_in_vault(*paths, mesh + std::to_string(i), "text/plain", i == 0, std::nullopt, {}).ok());
  }
  cli::Config c;
  // Exclusion is already on by default, so the purge must follow from the request itself and not
  // from a change of value.
  c.exclude_password_managers = true;
  // With standard input empty nobody can answer a prompt, so consent is given in advance.
  c.yes = true;
  auto r = config(c);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_EQ(r.err, "✓ Enabled password manager exclusion and purged 7 clip(s) across all vaults.\n");
  for (const char* mesh : {"default", "work"}) {
    auto paths = vault::prepare_vault_paths(mesh);
    EXPECT_TRUE(vault::list_vault_clips_newest_first(*paths)->empty()) << mesh;
  }
  EXPECT_TRUE(stored().exclude_password_managers);
  EXPECT_FALSE(stored().exclude_password_managers_until_ms.has_value());
}

TEST_F(ConfigCommandTest, DisablingForADurationStoresTheEndTime) {
  // A fixed clock makes the end time exact: 30 minutes are 1800000 ms, giving 2800000.
  ScopedTestClock clock([] { return int64_t{1'000'000}; });
  cli::Config c;
  c.exclude_password_managers = false;
  c.duration = 30;
  auto r = config(c);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.err, "⚠️  Temporarily disabled password manager exclusion for 30 minute(s).\n");
  EXPECT_FALSE(stored().exclude_password_managers);
  EXPECT_EQ(stored().exclude_password_managers_until_ms, uint64_t{1'000'000 + 1'800'000});

  // Disabling again without a duration must erase the stored end time, leaving the exclusion off
  // with no limit.
  cli::Config off;
  off.exclude_password_managers = false;
  ASSERT_TRUE(config(off).status.ok());
  EXPECT_FALSE(stored().exclude_password_managers_until_ms.has_value());
}

TEST_F(ConfigCommandTest, SaveKeepsFieldsChangedMeanwhileByOthers) {
  ASSERT_TRUE(config(cli::Config{}).status.ok());
  // Another process (the history window) writes its own field...
  auto other = stored();
  // The earlier config() call ran before this write. If the command reused preferences from then,
  // saving the theme would turn the details pane off again.
  other.show_history_details_pane = true;
  ASSERT_TRUE(save_preferences_file(other, prefs_path()).ok());
  cli::Config c;
  c.theme = "sepia";
  ASSERT_TRUE(config(c).status.ok());
  EXPECT_TRUE(stored().show_history_details_pane);
  EXPECT_EQ(stored().theme, "sepia");
}

TEST(HotkeyReport, RowKinds) {
  using hotkeys::HotkeyRegistrationReport;
  using hotkeys::HotkeyRowKind;
  // After the kind and action come the shortcut, the primary and its holder. A fallback row shows
  // the shortcut in use and the primary it lost; a conflict row has no primary, and its third
  // field is the shortcut that could not be had.
  HotkeyRegistrationReport r{"GNOME", {{HotkeyRowKind::kRegistered, "copy", "<Ctrl><Super>c", "", ""},
                                       {HotkeyRowKind::kFallback, "paste", "<Ctrl><Alt>v", "<Ctrl><Super>v", "gnome"},
                                       {HotkeyRowKind::kConflict, "history", "<Ctrl><Super>h", "", "kitty"}}};
  EXPECT_EQ(format_hotkey_registration_report(r),
            "QuillFern Global Hotkeys (GNOME):\n"
            "  ✓ copy                   -> <Ctrl><Super>c\n"
            "  ! paste                  -> <Ctrl><Alt>v (primary <Ctrl><Super>v already used by 'gnome')\n"
            "  ✗ history                -> CONFLICT (<Ctrl><Super>h already used by 'kitty'; use --force to override)\n");
}

}  // namespace
}  // namespace qf
