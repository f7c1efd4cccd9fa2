#include "core/vault/index_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/vault/index.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::read_all;
using testing::VaultTest;
using testing::write_raw;

// Indexes with what real ones hold: equal timestamps, keys that are not
// their clip ids, pins, empty and long fields, digests, tombstones.
VaultIndex generated_index(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  VaultIndex index;
  for (size_t i = 0; i < n; ++i) {
    StoredClipEntry e;
    e.clip_id = "clip-" + std::to_string(rng() % (n * 4 + 1)) + "-" + std::to_string(i);
    e.origin_node_id = rng() % 3 ? "node-a" : "";
    e.timestamp_ms = static_cast<int64_t>(rng() % (n / 3 + 2)) - 1;  // many ties
    e.mime_types = {"text/plain"};
    for (uint32_t m = rng() % 3; m > 0; --m) e.mime_types.push_back("x-qf-plain:" + std::string(rng() % 600, 'p'));
    if (rng() % 17 == 0) e.mime_types.clear();
    e.payload_size_bytes = rng() % 5;
    e.is_pinned = rng() % 5 == 0;
    e.ttl_seconds = rng() % 2 ? 86400 : -1;
    e.nonce = std::string(rng() % 4 ? 12 : rng() % 20, static_cast<char>(rng()));
    if (rng() % 2) e.content_digest = std::string(32, static_cast<char>(rng()));
    std::string key = rng() % 50 ? e.clip_id : "other-key-" + std::to_string(i);
    index.clips.insert_or_assign(std::move(key), std::move(e));
  }
  for (size_t i = 0; i < n / 10; ++i) index.tombstones["gone-" + std::to_string(rng())] = static_cast<int64_t>(rng());
  return index;
}

// The snapshot gives exactly what the strict reader gives: the same records,
// the same newest-first order, lookups and counts.
void expect_same(const VaultIndex& index, const IndexSnapshot& s) {
  ASSERT_EQ(s.clip_count(), index.clips.size());
  VaultIndex back = s.to_index();
  EXPECT_EQ(back.clips, index.clips);
  EXPECT_EQ(back.tombstones, index.tombstones);
  std::vector<StoredClipEntry> order = newest_first_of(index);
  size_t pinned = 0;
  for (size_t r = 0; r < order.size(); ++r) {
    // Entries filed under another key may tie with their twin; the pair
    // (timestamp, id) is what the order promises.
    EXPECT_EQ(s.timestamp_at(r), order[r].timestamp_ms);
    EXPECT_EQ(s.clip_id_at(r), order[r].clip_id);
    pinned += order[r].is_pinned;
  }
  EXPECT_EQ(s.pinned_count(), pinned);
  for (const auto& [key, e] : index.clips) {
    auto r = s.rank_of(key);
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(s.entry_at(*r), e);
    EXPECT_EQ(s.key_at(*r), key);
  }
  EXPECT_FALSE(s.rank_of("no such clip"));
  for (const auto& [id, t] : index.tombstones) EXPECT_EQ(s.tombstone_time(id), t);
  EXPECT_FALSE(s.tombstone_time("never deleted"));
}

TEST(IndexSnapshot, GivesWhatTheStrictReaderGives) {
  for (size_t n : {0, 1, 2, 7, 100, 3000}) {
    VaultIndex index = generated_index(n, static_cast<uint32_t>(n));
    auto parsed = parse_vault_index(serialize_vault_index(index));
    ASSERT_TRUE(parsed);
    auto s = IndexSnapshot::from_bytes(encode_index_snapshot(*parsed, {}));
    ASSERT_TRUE(s) << n;
    expect_same(*parsed, *s);
  }
}

TEST(IndexSnapshot, AHundredThousandClips) {
  VaultIndex index = generated_index(100000, 9);
  auto s = IndexSnapshot::from_bytes(encode_index_snapshot(index, {}));
  ASSERT_TRUE(s);
  expect_same(index, *s);
}

// A snapshot cut short or overwritten anywhere is refused whole: a reader
// then parses the index instead of trusting half a copy.
TEST(IndexSnapshot, DamagedBytesAreRefused) {
  const std::string good = encode_index_snapshot(generated_index(40, 3), {});
  ASSERT_TRUE(IndexSnapshot::from_bytes(good));
  std::mt19937 rng(5);
  int refused = 0;
  for (size_t cut : {size_t{0}, size_t{8}, size_t{95}, good.size() / 2, good.size() - 1})
    EXPECT_FALSE(IndexSnapshot::from_bytes(good.substr(0, cut))) << cut;
  EXPECT_FALSE(IndexSnapshot::from_bytes(good + "x"));
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    size_t at = rng() % bad.size();
    bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
    auto s = IndexSnapshot::from_bytes(bad);
    if (!s) {
      ++refused;
      continue;
    }
    // What still validates is a consistent snapshot: every record reads.
    for (size_t r = 0; r < s->clip_count(); ++r) (void)s->entry_at(r);
    (void)s->to_index();
  }
  EXPECT_GT(refused, 0);
}

TEST_F(VaultTest, ASnapshotIsUsedOnlyForTheFileItCopies) {
  VaultPaths p = open_mesh("m");
  VaultIndex one = generated_index(50, 1);
  ASSERT_TRUE(save_vault_index(p, one).ok());
  const fs::path snap = index_snapshot_path(p.index_path);
  ASSERT_TRUE(fs::exists(snap));
  one.tombstones.clear();  // the generated ones are long expired
  ASSERT_TRUE(save_vault_index(p, one).ok());
  EXPECT_EQ(read_all(p.index_path), serialize_vault_index(one));  // the file of record keeps its text
  struct stat st;
  ::stat(p.index_path.c_str(), &st);
  auto opened = IndexSnapshot::open(p.index_path, index_stamp_of(st));
  ASSERT_TRUE(opened);
  auto saved = parse_vault_index(read_all(p.index_path));
  ASSERT_TRUE(saved);
  expect_same(*saved, *opened);

  // A file damaged where every record would still read (a letter of a type)
  // is refused by its tag, and the index is read instead.
  std::string bytes = read_all(snap);
  const size_t at = bytes.rfind("text/plain");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'T';
  write_raw(snap, bytes);
  EXPECT_FALSE(IndexSnapshot::open(p.index_path, index_stamp_of(st)));
  auto reread = list_vault_clips_newest_first(p);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(*reread, newest_first_of(*saved));

  // Another writer (an earlier build) replaces the index, same size and
  // time, and leaves the snapshot: it is stale and not used.
  VaultIndex two = generated_index(50, 2);
  std::string text = serialize_vault_index(two);
  fs::path other = root / "other.json";
  write_raw(other, text);
  fs::rename(other, p.index_path);
  ::stat(p.index_path.c_str(), &st);
  EXPECT_FALSE(IndexSnapshot::open(p.index_path, index_stamp_of(st)));

  // A fresh process (no cache) reads the new file and rewrites the snapshot.
  auto fresh = IndexSnapshot::from_bytes(read_all(snap));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->stamp(), index_stamp_of(st));
  auto parsed = parse_vault_index(text);
  ASSERT_TRUE(parsed);
  auto listed = list_vault_clips_newest_first(p);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, newest_first_of(*parsed));

  // A damaged index never takes an old snapshot's contents.
  write_raw(p.index_path, "{\"clips\": {\"broken\"");
  auto loaded = load_vault_index_snapshot(p);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->clip_count(), 0u);
}

// Stores of new clips rewrite the index with the new member first and keep
// the snapshot by its news file, taken into the main one now and then: the
// file of record, a fresh reader and the strict reader agree after each.
TEST_F(VaultTest, NewestClipsGoInWithoutTheRestRebuilt) {
  VaultPaths p = open_mesh("m");
  VaultIndex start = generated_index(30, 4);
  start.tombstones["deleted-earlier"] = now_ms();
  ASSERT_TRUE(save_vault_index(p, start).ok());
  VaultIndex expected = *parse_vault_index(read_all(p.index_path));
  auto current = load_vault_index_snapshot(p);
  ASSERT_TRUE(current.ok());
  int64_t t = (*current)->newest_timestamp().value_or(0);
  bool saw_news = false, saw_fold = false;
  for (int i = 0; i < 300; ++i) {
    StoredClipEntry e;
    e.clip_id = "new-" + std::to_string(i);
    e.origin_node_id = "here";
    e.timestamp_ms = t += (i % 3 == 0 ? 0 : 1) + 1;
    e.mime_types = {"text/plain", "x-qf-plain:\"quoted\"\n"};
    e.payload_size_bytes = static_cast<uint64_t>(i);
    e.is_pinned = i % 7 == 0;
    e.nonce = std::string(12, static_cast<char>(i));
    e.content_digest = i % 2 ? std::string(32, 'd') : "";
    auto snap = load_vault_index_snapshot(p);
    ASSERT_TRUE(snap.ok());
    auto appended = append_newest_clip(p, **snap, e);
    ASSERT_TRUE(appended.ok());
    ASSERT_TRUE(*appended) << i;
    expected.clips[e.clip_id] = e;
    saw_news |= fs::exists(index_snapshot_news_path(p.index_path));
    saw_fold |= saw_news && !fs::exists(index_snapshot_news_path(p.index_path));
    if (i % 37 == 0 || i == 299) {
      auto parsed = parse_vault_index(read_all(p.index_path));
      ASSERT_TRUE(parsed) << i;
      EXPECT_EQ(parsed->clips, expected.clips);
      EXPECT_EQ(parsed->tombstones, expected.tombstones);
      struct stat st;
      ::stat(p.index_path.c_str(), &st);
      auto fresh = IndexSnapshot::open(p.index_path, index_stamp_of(st));
      ASSERT_TRUE(fresh) << i;
      expect_same(*parsed, *fresh);
    }
  }
  EXPECT_TRUE(saw_news);
  EXPECT_TRUE(saw_fold);

  // Not the newest, or a key already held: nothing is written.
  auto snap = load_vault_index_snapshot(p);
  StoredClipEntry old = (*snap)->entry_at(5);
  const std::string before = read_all(p.index_path);
  old.clip_id = "late";
  EXPECT_FALSE((*snap)->add_newest(p.index_path, "late", old, (*snap)->stamp()));
  StoredClipEntry again = (*snap)->entry_at(0);
  again.timestamp_ms += 10;
  EXPECT_FALSE(*append_newest_clip(p, **snap, again));
  EXPECT_EQ(read_all(p.index_path), before);
}

}  // namespace
}  // namespace qf::vault
