#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "core/vault/references.hpp"
#include "core/vault/store.hpp"
#include "core/vault/sweep.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::VaultTest;
using testing::write_raw;

void age(const fs::path& p, int seconds) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

fs::path plant(const VaultPaths& p, const std::string& name, int seconds) {
  fs::path f = p.blobs_dir / name;
  write_raw(f, "litter");
  age(f, seconds);
  return f;
}

fs::path blob_of(const VaultPaths& p, const StoredClipEntry& e) { return p.blobs_dir / (e.clip_id + ".bin"); }

StoredClipEntry store(const VaultPaths& p, std::string_view text) {
  auto r = store_clip_in_vault(p, text, "text/plain", false, std::nullopt, {});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : StoredClipEntry{};
}

// The blob directory is shared by every mesh: a blob is litter only when no
// index names it, and only once it is old enough that no store is between
// its blob and its index save.
TEST_F(VaultTest, StoreSweepsOldBlobsThatNoMeshNames) {
  VaultPaths home = open_mesh("default");
  VaultPaths work = open_mesh("work");
  StoredClipEntry mine = store(home, "mine");
  StoredClipEntry theirs = store(work, "theirs");
  age(blob_of(home, mine), 3600);
  age(blob_of(work, theirs), 3600);
  fs::path orphan = plant(home, "0badc0de-0000-4000-8000-000000000001.bin", 120);
  fs::path temporary = plant(home, ".0badc0de-0000-4000-8000-000000000002.bin.0123456789abcdef.tmp", 120);
  fs::path young = plant(home, "0badc0de-0000-4000-8000-000000000003.bin", 5);
  fs::path foreign = plant(home, "notes.txt", 120);

  StoredClipEntry next = store(home, "next");
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(temporary));
  for (const auto& kept : {young, foreign, blob_of(home, mine), blob_of(work, theirs), blob_of(home, next)})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  auto paste = load_clip_payload(work, std::nullopt);
  ASSERT_TRUE(paste.ok() && paste->has_value());
  EXPECT_EQ(as_view((*paste)->payload), "theirs");

  fs::path late = plant(home, "0badc0de-0000-4000-8000-000000000004.bin", 120);
  ASSERT_TRUE(clear_vault_clips(home, false, false).ok());
  EXPECT_FALSE(fs::exists(late));
  EXPECT_TRUE(fs::exists(blob_of(work, theirs)));
}

TEST_F(VaultTest, NoSweepWhileAnyIndexCannotBeRead) {
  VaultPaths home = open_mesh("default");
  store(home, "first");
  // An index that does not parse may name any blob: nothing is taken.
  write_raw(home.base_dir / "index-broken.json", "{\"clips\": {");
  fs::path orphan = plant(home, "0badc0de-0000-4000-8000-000000000001.bin", 120);
  store(home, "second");
  EXPECT_TRUE(fs::exists(orphan));
  EXPECT_EQ(sweep_orphan_blobs(home), 0u);

  // Nor while a damaged index is kept aside: repairing it needs its blobs.
  fs::rename(home.base_dir / "index-broken.json", home.base_dir / "index-broken.json.corrupt-1700000000000");
  EXPECT_EQ(sweep_orphan_blobs(home), 0u);
  fs::remove(home.base_dir / "index-broken.json.corrupt-1700000000000");

  // The index of a deleted mesh, set aside for a restore, still keeps its blobs.
  VaultPaths gone = open_mesh("gone");
  StoredClipEntry kept = store(gone, "kept for a restore");  // a store in any mesh sweeps
  EXPECT_FALSE(fs::exists(orphan));
  age(blob_of(gone, kept), 3600);
  fs::rename(gone.index_path, gone.index_path.native() + ".deleted-1700000000000");
  EXPECT_EQ(sweep_orphan_blobs(home), 0u);
  EXPECT_TRUE(fs::exists(blob_of(gone, kept)));
}

}  // namespace
}  // namespace qf::vault
