/*
 * Covers how a typed reference picks a clip, and the operations built on it: pinning, bumping,
 * deleting, clearing and taking over a peer's state. The first test works on bare lists of ids,
 * without a vault. The others use three stored clips, with ids kept newest first, so that position
 * "1" is ids[0]. Several tests compare the index file's inode before and after a call to tell
 * whether the index was written.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::VaultTest;

std::vector<StoredClipEntry> list_of(std::vector<std::string> ids) {
  std::vector<StoredClipEntry> out;
  for (auto& id : ids) {
    StoredClipEntry e;
    e.clip_id = id;
    out.push_back(e);
  }
  return out;
}

TEST(ClipRefs, FindingAndDeletingForms) {
  // Newest first, as listed.
  auto five = list_of({"e5", "0d4", "7c3", "1234b2", "[2]a1"});
  using O = std::optional<size_t>;
  struct Case {
    std::optional<std::string> ref;
    O finding, deleting;
  };
  // Positions count from 1, so "3" is index 2. "1234" is no position in a list of five and falls
  // back to the id prefix, giving 1234b2 at index 3, whereas "7" is too short for that and does
  // not find 7c3. Zero means the newest when finding and nothing when deleting. "[2]" is position
  // 2 (index 1) when finding, but when deleting it is an id prefix and picks [2]a1 at index 4.
  const std::vector<Case> cases = {
      {std::nullopt, 0, std::nullopt},
      {"", 0, 0},
      {"  ", 0, 0},
      {"3", 2, 2},
      {" 3 ", 2, 2},
      {"#3", 2, 2},
      {"!3", 2, 2},
      {":3", 2, 2},
      {"##3", 2, 2},
      {"[3]", 2, std::nullopt},
      {"0", 0, std::nullopt},  // deleting: a short number never matches ids by prefix
      {"-0", 0, std::nullopt},
      {"7", std::nullopt, std::nullopt},
      {"007", std::nullopt, std::nullopt},
      {"1234", 3, 3},
      {"-2", std::nullopt, std::nullopt},
      {"+2", 1, 1},
      {"[2]", 1, 4},
      {"e5", 0, 0},
      {"7c", 2, 2},
      {"zz", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_ref_in_list(five, c.ref), c.finding) << (c.ref ? *c.ref : "<absent>");
    // Deleting takes no absent reference, so the first row is checked for finding only.
    if (c.ref) {
      EXPECT_EQ(delete_ref_in_list(five, *c.ref), c.deleting) << *c.ref;
    }
  }
  EXPECT_EQ(find_ref_in_list({}, std::nullopt), std::nullopt);
  // Several matches: the newest wins.
  EXPECT_EQ(find_ref_in_list(list_of({"ab2", "ab1"}), std::string("ab")), O(0));
}

class RefsTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    p = open_mesh("m");
    // Each new id goes to the front, which leaves "three" at ids[0] and "one" at ids[2].
    for (const char* t : {"one", "two", "three"}) ids.insert(ids.begin(), store(t).clip_id);
  }
  StoredClipEntry store(std::string_view text, bool pinned = false) {
    auto r = store_clip_in_vault(p, text, "text/plain", pinned, std::nullopt, {});
    EXPECT_TRUE(r.ok());
    return *r;
  }
  bool blob_exists(const std::string& id) { return fs::exists(p.blobs_dir / (id + ".bin")); }
  VaultPaths p;
  std::vector<std::string> ids;  // newest first
};

TEST_F(RefsTest, PinningWritesOnlyOnChange) {
  ASSERT_TRUE(*set_clip_pinned(p, std::string("2"), true));
  struct stat before;
  ::stat(p.index_path.c_str(), &before);
  // The same clip, now named by id. The call still returns true, since the result tells whether a
  // clip was found and not whether it changed.
  ASSERT_TRUE(*set_clip_pinned(p, ids[1], true));
  struct stat after;
  ::stat(p.index_path.c_str(), &after);
  // A save puts a new file in place of the index, so an unchanged inode means nothing was written.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE((*find_vault_clip(p, ids[1]))->is_pinned);
  EXPECT_FALSE(*set_clip_pinned(p, std::string("9"), true));
}

TEST_F(RefsTest, BumpingMovesPastEveryClock) {
  ScopedTestClock clock([] { return int64_t{10}; });  // earlier than every stored clip
  auto newest = (*list_vault_clips_newest_first(p))[0].timestamp_ms;
  auto bumped = bump_clip_to_newest(p, std::string("3"));
  ASSERT_TRUE(bumped.ok() && *bumped);
  EXPECT_EQ((*bumped)->clip_id, ids[2]);
  // With the clock far behind, the new time is taken from the newest clip plus one; the clock's
  // own value would leave the clip at the end.
  EXPECT_EQ((*bumped)->timestamp_ms, newest + 1);
  EXPECT_EQ((*list_vault_clips_newest_first(p))[0].clip_id, ids[2]);
}

TEST_F(RefsTest, DeletionLeavesTombstonesAndNoBlob) {
  ASSERT_TRUE(*delete_vault_clip(p, "  "));  // blank: the newest
  EXPECT_TRUE(is_clip_tombstoned(p, ids[0]));
  EXPECT_FALSE(*find_vault_clip(p, ids[0]));
  EXPECT_FALSE(blob_exists(ids[0]));
  // ids[0] is gone, so "1" now means ids[1]. Both mentions are resolved against the same list; if
  // the second were looked up after the first removal, it would delete ids[2] as well.
  auto report = delete_vault_clips_by_ref(p, {"1", "1", "x"});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->deleted, 1u);
  EXPECT_EQ(report->not_found, std::vector<std::string>{"x"});
  // Peers are told exactly the ids removed: one clip named twice is one id.
  EXPECT_EQ(report->deleted_ids, std::vector<std::string>{ids[1]});
  struct stat before;
  ::stat(p.index_path.c_str(), &before);
  // One clip is left, so "5" is out of range. References not found come back as typed, with the
  // trailing blank.
  auto none = delete_vault_clips_by_ref(p, {"x ", "5"});
  EXPECT_EQ(none->deleted, 0u);
  EXPECT_EQ(none->not_found, (std::vector<std::string>{"x ", "5"}));
  struct stat after;
  ::stat(p.index_path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(RefsTest, ClearingSelectsByPinnedState) {
  ASSERT_TRUE(*set_clip_pinned(p, ids[0], true));
  // The first flag spares pinned clips: two of three go. Without it the pinned one goes too, and a
  // further call finds nothing.
  EXPECT_EQ(*clear_vault_clips(p, true, true), 2u);
  EXPECT_EQ(list_vault_clips_newest_first(p)->size(), 1u);
  EXPECT_EQ(*clear_vault_clips(p, false, true), 1u);
  EXPECT_EQ(*clear_vault_clips(p, false, false), 0u);
  for (auto& id : ids) {
    EXPECT_TRUE(is_clip_tombstoned(p, id));
    EXPECT_FALSE(blob_exists(id));
  }
}

TEST_F(RefsTest, PeerStateNeverMovesAClipBack) {
  auto e = *find_vault_clip(p, ids[0]);
  // An equal or older time with the same pinned state changes nothing, hence false. A differing
  // pinned state is taken even with an older time.
  EXPECT_FALSE(*apply_peer_clip_state(p, ids[0], e->timestamp_ms, false));
  EXPECT_FALSE(*apply_peer_clip_state(p, ids[0], e->timestamp_ms - 5, false));
  EXPECT_TRUE(*apply_peer_clip_state(p, ids[0], e->timestamp_ms - 5, true));
  EXPECT_TRUE(*apply_peer_clip_state(p, ids[0], e->timestamp_ms + 5, true));
  EXPECT_EQ((*find_vault_clip(p, ids[0]))->timestamp_ms, e->timestamp_ms + 5);
  EXPECT_FALSE(*apply_peer_clip_state(p, "missing", 1, true));
}

}  // namespace
}  // namespace qf::vault
