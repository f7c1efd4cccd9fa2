#include "core/vault/index_journal.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/vault/index.hpp"
#include "core/vault/references.hpp"
#include "core/vault/rotation.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "core/vault/sweep.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::read_all;
using testing::VaultTest;
using testing::write_raw;

// An index past the size from which stores go through the journal: entries
// without blobs, all older than anything stored next.
VaultIndex large_index(size_t n) {
  VaultIndex index;
  const int64_t t = now_ms() - 1000000;
  for (size_t i = 0; i < n; ++i) {
    StoredClipEntry e;
    e.clip_id = "held-" + std::to_string(i);
    e.origin_node_id = "node-a";
    e.timestamp_ms = t + static_cast<int64_t>(i);
    e.mime_types = {"text/plain", "x-qf-plain:" + std::string(600, 'p')};
    e.payload_size_bytes = 700;
    e.ttl_seconds = 86400;
    e.nonce = std::string(12, 'n');
    index.clips.emplace(e.clip_id, std::move(e));
  }
  return index;
}

class JournalTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    p = open_mesh("m");
    ASSERT_TRUE(load_or_create_vault_key(p).ok());  // before any clip is held
    ASSERT_TRUE(save_vault_index(p, large_index(2000)).ok());
    ASSERT_GE(fs::file_size(p.index_path), kJournalFromIndexBytes);
    journal = index_journal_path(p.index_path);
    ASSERT_EQ(journal.filename().native(), "index-m\\journal.json");
  }
  StoredClipEntry store(const std::string& text) {
    auto e = store_clip_in_vault(p, text, "text/plain", false, std::nullopt, {});
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message);
    return e.ok() ? *e : StoredClipEntry{};
  }
  // What a reader with no cache and no snapshot makes of the two files: a
  // copy of them under a path this process never loaded.
  VaultIndex cold_read(const std::string& tag) {
    fs::path dir = root / ("cold-" + tag);
    fs::create_directories(dir);
    fs::copy_file(p.index_path, dir / "index-m.json");
    if (fs::exists(journal)) fs::copy_file(journal, dir / journal.filename());
    auto loaded = load_vault_index_file_strict(dir / "index-m.json");
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message);
    return loaded.ok() ? **loaded : VaultIndex{};
  }
  VaultPaths p;
  fs::path journal;
};

// Stores into a large vault leave the index's text alone until the journal
// is full; then one whole save folds it in. Every reader (this process's
// cache, the snapshot a fresh process opens, a cold parse of both files)
// sees every stored clip at every step.
TEST_F(JournalTest, StoresGoThroughTheJournalUntilAFoldTakesThemIn) {
  const std::string index_text = read_all(p.index_path);
  VaultIndex expected = *load_vault_index(p);
  bool folded = false;
  for (size_t i = 0; i < kMaxJournalClips + 5; ++i) {
    StoredClipEntry e = store("journaled text " + std::to_string(i));
    expected.clips[e.clip_id] = e;
    if (i < kMaxJournalClips) {
      ASSERT_EQ(read_all(p.index_path), index_text) << i;
      ASSERT_TRUE(fs::exists(journal));
    } else if (!folded) {
      // The store that found the journal full put its clips and the new one
      // first in the index; the rest of the text is as it was.
      folded = true;
      const std::string head = "{\n  \"clips\": {\n    ";
      const std::string now = read_all(p.index_path);
      ASSERT_TRUE(now.starts_with(head));
      EXPECT_TRUE(now.ends_with(index_text.substr(head.size())));
      EXPECT_FALSE(fs::exists(journal));
      auto alone = parse_vault_index(read_all(p.index_path));
      ASSERT_TRUE(alone);
      EXPECT_EQ(alone->clips, expected.clips);
    }
    if (i % 31 == 0 || i == kMaxJournalClips - 1 || i == kMaxJournalClips || i == kMaxJournalClips + 4) {
      EXPECT_EQ(load_vault_index(p)->clips, expected.clips) << i;
      auto state = vault_index_state(p.index_path);
      ASSERT_TRUE(state);
      auto opened = IndexSnapshot::open(p.index_path, *state);
      ASSERT_TRUE(opened) << i;
      EXPECT_EQ(opened->to_index().clips, expected.clips) << i;
      EXPECT_EQ(opened->clip_id_at(0), e.clip_id);
      EXPECT_EQ(cold_read(std::to_string(i)).clips, expected.clips) << i;
      auto newest = resolve_clip_ref(p, "1");
      ASSERT_TRUE(newest.ok() && *newest);
      EXPECT_EQ((*newest)->clip_id, e.clip_id);
    }
  }
  EXPECT_TRUE(folded);
  // A copy of the newest text is the journaled clip again, not a new one.
  const size_t before = load_vault_index(p)->clips.size();
  store("journaled text 130");
  EXPECT_EQ(load_vault_index(p)->clips.size(), before);
}

// A deletion is a whole save: the journal goes with it. A journal that a
// fold killed between its rename and the journal's removal left behind
// brings back neither the deleted clip nor a second copy of the others.
TEST_F(JournalTest, AFoldedJournalLeftBehindChangesNothing) {
  StoredClipEntry a = store("first"), b = store("second"), c = store("third");
  const fs::path stale = root / "stale-journal";
  fs::copy_file(journal, stale);
  auto deleted = delete_vault_clip_by_id(p, b.clip_id);
  ASSERT_TRUE(deleted.ok() && *deleted);
  EXPECT_FALSE(fs::exists(journal));
  VaultIndex after = *load_vault_index(p);
  EXPECT_TRUE(after.clips.contains(a.clip_id) && after.clips.contains(c.clip_id));
  EXPECT_FALSE(after.clips.contains(b.clip_id));

  fs::copy_file(stale, journal);
  EXPECT_EQ(load_vault_index(p)->clips, after.clips);
  EXPECT_EQ(cold_read("stale").clips, after.clips);
  auto listed = list_vault_clips_newest_first(p);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), after.clips.size());
  // It names the index it was written beside: the next store sees that the
  // index changed since and saves it whole, which takes it away.
  store("fourth");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(load_vault_index(p)->clips.size(), after.clips.size() + 1);
  EXPECT_EQ(parse_vault_index(read_all(p.index_path))->clips.size(), after.clips.size() + 1);
}

// The journal holds acknowledged clips: one that does not read stops the
// commands that would miss them, naming it, and a save that replaces the
// vault whole keeps a copy of it rather than dropping it.
TEST_F(JournalTest, ADamagedJournalIsNamedAndKept) {
  store("kept in the journal");
  write_raw(journal, "{\"clips\": {\"cut");
  auto loaded = load_vault_index(p);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message.find("index-m\\journal.json"), std::string::npos) << loaded.error().message;
  EXPECT_FALSE(store_clip_in_vault(p, "not stored", "text/plain", false, std::nullopt, {}).ok());
  EXPECT_FALSE(fold_vault_index_journal(p).ok());
  EXPECT_TRUE(fs::exists(journal));

  ASSERT_TRUE(save_vault_index(p, VaultIndex{}).ok());
  EXPECT_FALSE(fs::exists(journal));
  bool kept = false, index_kept = false;
  for (const auto& f : fs::directory_iterator(p.base_dir)) {
    kept |= f.path().filename().native().starts_with("index-m\\journal.json.corrupt-");
    index_kept |= f.path().filename().native().starts_with("index-m.json.corrupt-");
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(index_kept);  // the index itself read well
}

// Blobs of journaled clips are clips' blobs to every sweep; a journal whose
// index went away (an earlier build set the index aside) is taken in by the
// next opening of the vault, not dropped; a rotation folds it first.
TEST_F(JournalTest, JournaledClipsAreKeptBySweepsOpeningsAndRotations) {
  StoredClipEntry a = store("swept?"), b = store("moved?");
  const fs::path litter = p.blobs_dir / "0ddba11c-0000-4000-8000-000000000000.bin";
  write_raw(litter, "not a clip");
  const struct utimbuf old{static_cast<time_t>(now_ms() / 1000 - 600), static_cast<time_t>(now_ms() / 1000 - 600)};
  for (const auto& id : {a.clip_id, b.clip_id}) ::utime((p.blobs_dir / (id + ".bin")).c_str(), &old);
  ::utime(litter.c_str(), &old);
  EXPECT_EQ(sweep_orphan_blobs(p), 1u);
  EXPECT_TRUE(fs::exists(p.blobs_dir / (a.clip_id + ".bin")));
  EXPECT_TRUE(fs::exists(p.blobs_dir / (b.clip_id + ".bin")));
  EXPECT_TRUE(clip_ids_held_by_other_meshes(p).empty());

  Key32 next;
  next.bytes.fill(9);
  ASSERT_TRUE(rotate_vault_key(p, next).ok());
  EXPECT_FALSE(fs::exists(journal));
  auto alone = parse_vault_index(read_all(p.index_path));
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->clips.contains(a.clip_id) && alone->clips.contains(b.clip_id));
  evict_cached_vault_key(p.key_path);
  auto opened = resolve_clip_ref(p, a.clip_id);
  ASSERT_TRUE(opened.ok() && *opened);

  StoredClipEntry c = store("orphaned journal");
  ASSERT_TRUE(fs::exists(journal));
  fs::rename(p.index_path, root / "set-aside.json");
  ASSERT_TRUE(ensure_vault_index_file(p).ok());
  auto taken = parse_vault_index(read_all(p.index_path));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->clips.contains(c.clip_id));
  EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace qf::vault
