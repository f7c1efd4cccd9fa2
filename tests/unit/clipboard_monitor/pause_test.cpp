// The end of a temporary pause of the password-manager exclusion, seen by
// the monitor's tick: the exclusion is back on and every vault is purged.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cli/clipboard_monitor/monitor.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

TEST(MonitorTick, EndedPauseTurnsTheExclusionBackOnAndPurgesTheVaults) {
  // mkdtemp writes the generated name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/qf-clipmon-pause-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  ::setenv("QUILLFERN_CONFIG_DIR", (root / "config").c_str(), 1);
  ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("QUILLFERN_IPC_SOCKET", (root / "run" / "s").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  fs::create_directories(root / "config");
  // The pause ends at 1000 ms, long past, so the first tick already finds it over.
  std::ofstream(root / "config" / "config.json")
      << R"({"exclude_password_managers": false, "exclude_password_managers_until_ms": 1000})";
  auto paths = vault::prepare_vault_paths("default");
  ASSERT_TRUE(paths.ok());
  // Gives the purge something to remove; an empty vault would pass the last check anyway.
  ASSERT_TRUE(vault::store_clip_in_vault(*paths, "kept until now", "text/plain", true, std::nullopt, {}).ok());

  // No display is set, so the tick has no clipboard to capture from and the vault's state
  // afterwards comes from the purge.
  clipboard_monitor_tick();

  // Read back from disk, because the tick has to save the change: exclusion on and the end time
  // gone.
  auto prefs = load_preferences_file(root / "config" / "config.json");
  ASSERT_TRUE(prefs.ok());
  EXPECT_TRUE(prefs->exclude_password_managers);
  EXPECT_FALSE(prefs->exclude_password_managers_until_ms.has_value());
  EXPECT_TRUE(vault::list_vault_clips_newest_first(*paths)->empty());
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace qf
