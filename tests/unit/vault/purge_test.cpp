/*
 * Purges all mesh vaults under a configuration root and checks the report, the files that go and
 * the files that stay. Each test fills the root by hand, runs the purge once and then looks at the
 * disk and the index. Besides indexed clips, this covers stray blobs, received files under
 * run/files and a symlink there.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/vault/purge.hpp"
#include "core/vault/references.hpp"
#include "core/vault/store.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::read_all;
using testing::VaultTest;
using testing::write_raw;

TEST_F(VaultTest, PurgeOfAnEmptyConfiguration) {
  auto report = purge_all_mesh_vaults(root);
  EXPECT_EQ(report.removed, 0u);
  EXPECT_TRUE(report.meshes.empty());
  EXPECT_TRUE(fs::exists(root / "meshes.json"));
  EXPECT_TRUE(fs::is_directory(root / "vault" / "blobs"));
  // The empty index is compared byte for byte, so a change in its formatting fails here too.
  EXPECT_EQ(read_all(root / "vault" / "index-default.json"), "{\n  \"clips\": {},\n  \"tombstones\": {}\n}");
}

TEST_F(VaultTest, PurgeRemovesEveryClipOfEveryMesh) {
  VaultPaths d = open_mesh("default");
  VaultPaths w = open_mesh("work");
  // This clip is pinned and the next is not; a purge takes both.
  auto a = store_clip_in_vault(d, "a", "text/plain", true, std::nullopt, {});
  auto b = store_clip_in_vault(w, "b", "text/plain", false, std::nullopt, {});
  // A mesh without clips does not appear in the report.
  open_mesh("idle");
  // No index entry names this file, so it goes only if the purge sweeps the folder itself.
  write_raw(d.blobs_dir / "orphan.bin", "x");
  fs::create_directory(d.blobs_dir / "subdir");
  fs::create_directories(root / "run" / "files" / "clip-x");
  write_raw(root / "run" / "files" / "clip-x" / "f", "received");
  write_raw(root / "outside", "keep");
  fs::create_symlink(root / "outside", root / "run" / "files" / "link");

  auto report = purge_all_mesh_vaults(root);
  EXPECT_EQ(report.removed, 2u);
  using Meshes = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(report.meshes, (Meshes{{"default", {a->clip_id}}, {"work", {b->clip_id}}}));
  EXPECT_TRUE(list_vault_clips_newest_first(d)->empty());
  EXPECT_TRUE(is_clip_tombstoned(w, b->clip_id));
  EXPECT_FALSE(fs::exists(d.blobs_dir / "orphan.bin"));
  EXPECT_TRUE(fs::is_directory(d.blobs_dir / "subdir"));
  EXPECT_FALSE(fs::exists(root / "run" / "files" / "clip-x"));
  // symlink_status looks at the link itself; a plain exists() would follow it and also say false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "run" / "files" / "link")));
  EXPECT_EQ(read_all(root / "outside"), "keep");
}

// Received files belong to the root they lie under, so purging a different directory must not
// reach them. That directory still gets an empty default index.
TEST_F(VaultTest, PurgeOfAnotherDirectoryLeavesReceivedFiles) {
  fs::create_directories(root / "run" / "files" / "clip-x");
  fs::path other = root / "other-config";
  purge_all_mesh_vaults(other);
  EXPECT_TRUE(fs::exists(root / "run" / "files" / "clip-x"));
  EXPECT_TRUE(fs::exists(other / "vault" / "index-default.json"));
}

}  // namespace
}  // namespace qf::vault
