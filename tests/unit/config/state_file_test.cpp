// Whole-file writes of the state files: unique temporaries, private modes,
// and a writer that dies mid-way leaves the old file whole.
#include "core/config/state_file.hpp"

#include <csignal>

#include "core/config/mesh_registry.hpp"
#include "core/config/preferences.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(StateFiles, FixedTemporaryNamesAreNotUsed) {
  TempDir d;
  spit(d / "victim", "untouched");
  // Each link stands at a fixed temporary name; a save that opened config.tmp or meshes.tmp for
  // writing would follow it and overwrite victim, which the content check below would catch.
  fs::create_symlink(d / "victim", d / "config.tmp");
  fs::create_symlink(d / "victim", d / "meshes.tmp");
  ASSERT_TRUE(save_preferences_file(default_app_preferences(), d / "config.json").ok());
  ASSERT_TRUE(save_mesh_registry(default_mesh_registry(), d / "meshes.json").ok());
  EXPECT_EQ(slurp(d / "victim"), "untouched");
  EXPECT_EQ(testing::mode_of(d / "config.json"), 0600u);
  EXPECT_EQ(testing::mode_of(d / "meshes.json"), 0600u);
  // Only hidden names ending in .tmp count as leftovers, so the two planted links, which start
  // with a letter, do not trip this.
  for (const auto& n : testing::names_in(d.path)) EXPECT_FALSE(n.ends_with(".tmp") && n[0] == '.') << n;
}

TEST(StateFiles, KilledWriterLeavesTargetWhole) {
  TempDir d;
  fs::path target = d / "big.json";
  spit(target, "old");
  // 64 MiB keeps the child busy long enough for a kill after 20, 40 or 60 ms to land in different
  // stages of the write.
  std::string big(64u << 20, 'x');
  for (int attempt = 0; attempt < 3; ++attempt) {
    pid_t child = ::fork();
    if (child == 0) {
      (void)state::write(target, big, [](std::string_view) { return true; });
      ::_exit(0);
    }
    ::usleep(20000 * (attempt + 1));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string now = slurp(target);
    // Both contents are valid because the child may finish before the signal; a truncated or mixed
    // file fails and prints its length.
    EXPECT_TRUE(now == "old" || now == big) << now.size();
  }
}

}  // namespace
}  // namespace qf
