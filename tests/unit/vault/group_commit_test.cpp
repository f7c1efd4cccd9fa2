#include "core/vault/group_commit.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::VaultTest;

std::string id_of(int t, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%06d%06d", t, i);
  return buf;
}

// Many callers at once: every commit that returned success is in the saved
// index with its blob, and an edit that fails fails alone.
TEST_F(VaultTest, ConcurrentCommitsAreAllSaved) {
  VaultPaths p = open_mesh("work");
  Key32 key = *load_or_create_vault_key(p);
  constexpr int kThreads = 12, kEach = 6;
  std::atomic<int> failures{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ClipMetadata m;
        m.clip_id = id_of(t, i);
        m.origin_node_id = "peer";
        m.timestamp_ms = 1000 + i;
        m.mime_types = {"text/plain"};
        m.nonce = generate_aead_nonce();
        std::string text = "clip " + m.clip_id;
        m.payload_size_bytes = text.size();
        if (!commit_clip_to_vault(p, m, *encrypt_chacha20_poly1305(key, text, m.nonce)).ok()) ++failures;
        // An edit that fails leaves the others alone.
        auto failing = [](VaultIndex&) -> Result<bool> { return Error("refused"); };
        if (!commit_index_edit(p, failing).ok()) ++refused;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(refused, kThreads * kEach);
  evict_cached_vault_key(p.key_path);
  auto index = parse_vault_index(testing::read_all(p.index_path));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->clips.size(), size_t{kThreads * kEach});
  for (const auto& [id, e] : index->clips) {
    auto opened = decrypt_clip_blob(p, e);
    ASSERT_TRUE(opened.ok() && *opened) << id;
    EXPECT_EQ(as_view(**opened), "clip " + id);
  }
}

// One clip arriving from several peers at once, sealed under different
// nonces (as after a key rotation on one side): whichever entry is saved
// last, its blob is the one on disk; and a commit refused for a tombstone
// leaves the stored clip's blob alone.
TEST_F(VaultTest, CommitsOfOneClipLeaveTheSavedEntrysBlob) {
  VaultPaths p = open_mesh("work");
  Key32 key = *load_or_create_vault_key(p);
  const std::string id = id_of(99, 1);
  auto commit = [&](int64_t ts) {
    ClipMetadata m;
    m.clip_id = id;
    m.origin_node_id = "peer";
    m.timestamp_ms = ts;
    m.mime_types = {"text/plain"};
    m.nonce = generate_aead_nonce();
    m.payload_size_bytes = 4;
    return commit_clip_to_vault(p, m, *encrypt_chacha20_poly1305(key, "same", m.nonce)).ok();
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i)
        if (!commit(1000 + t * 100 + i)) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  evict_cached_vault_key(p.key_path);
  auto opened_now = [&] {
    auto index = parse_vault_index(testing::read_all(p.index_path));
    EXPECT_TRUE(index && index->clips.count(id));
    if (!index || !index->clips.count(id)) return false;
    auto opened = decrypt_clip_blob(p, index->clips.at(id));
    return opened.ok() && *opened && as_view(**opened) == "same";
  };
  EXPECT_TRUE(opened_now());
  // Deleted after every copy was made: a late copy is not stored and the
  // clip's blob is not replaced on the way.
  ASSERT_TRUE(commit_index_edit(p, [&](VaultIndex& index) -> Result<bool> {
                index.tombstones[id] = 5000;
                return true;
              }).ok());
  EXPECT_TRUE(commit(2000));
  EXPECT_TRUE(opened_now());
}

// Clips from peers go in as one batch (a round, a Bluetooth exchange) or as
// single commits side by side that share a save (announcements): each
// outcome is its own either way. A clip whose entry would take the index over
// its cap makes the shared save fail; the clips are then stored one by one
// and only that clip fails. A refused clip and one kept out by a tombstone
// leave the others alone; a clip reported stored is in the index on disk.
TEST_F(VaultTest, BatchCommitStoresEveryClipThatCanBeSaved) {
  enum class Way { kOneBatch, kSingleCommitsSideBySide };
  for (Way way : {Way::kOneBatch, Way::kSingleCommitsSideBySide}) {
    const std::string mesh = way == Way::kOneBatch ? "batch" : "single";
    // The meshes share one blob folder: each case its own ids.
    const int t = way == Way::kOneBatch ? 7 : 8;
    VaultPaths p = open_mesh(mesh);
    Key32 key = *load_or_create_vault_key(p);
    const std::string tombstoned = id_of(t, 99);
    // Made well before the deletion: a slow machine must not let the clip
    // look newer than its tombstone.
    const int64_t made_ms = now_ms() - 60'000;
    ASSERT_TRUE(commit_index_edit(p, [&](VaultIndex& index) -> Result<bool> {
                  index.tombstones[tombstoned] = now_ms();
                  return true;
                }).ok());
    std::vector<std::string> texts;
    std::vector<std::string> sealed;
    std::vector<IncomingClip> batch;
    auto add = [&](const std::string& id, std::vector<std::string> mimes, bool good_key = true) {
      ClipMetadata m;
      m.clip_id = id;
      m.origin_node_id = "peer";
      m.timestamp_ms = made_ms;
      m.mime_types = std::move(mimes);
      m.nonce = generate_aead_nonce();
      texts.push_back("clip " + id);
      m.payload_size_bytes = texts.back().size();
      Key32 k = key;
      if (!good_key) k.bytes[0] ^= 1;
      sealed.push_back(*encrypt_chacha20_poly1305(k, texts.back(), m.nonce));
      batch.push_back(IncomingClip{std::move(m), {}});
    };
    add(id_of(t, 1), {"text/plain"});
    add(id_of(t, 2), {"text/plain", std::string(MAX_VAULT_INDEX_BYTES, 'x')});
    add(id_of(t, 3), {"text/plain"}, false);
    add(tombstoned, {"text/plain"});
    add(id_of(t, 4), {"text/plain"});
    for (size_t i = 0; i < batch.size(); ++i) batch[i].sealed = sealed[i];

    std::vector<CommitOutcome> out;
    if (way == Way::kOneBatch) {
      out = commit_clips_to_vault(p, batch);
    } else {
      // Released together, so that the group commit can take them in one save.
      out.resize(batch.size());
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (size_t i = 0; i < batch.size(); ++i)
        threads.emplace_back([&, i] {
          while (!go) std::this_thread::yield();
          out[i].status = commit_clip_to_vault(p, batch[i].meta, batch[i].sealed);
          if (out[i].status.ok()) {
            auto on_disk = parse_vault_index(testing::read_all(p.index_path));
            if (on_disk && on_disk->clips.count(batch[i].meta.clip_id))
              out[i].entry = on_disk->clips.at(batch[i].meta.clip_id);
          }
        });
      go = true;
      for (auto& th : threads) th.join();
    }
    const std::string name = mesh;
    ASSERT_EQ(out.size(), batch.size());
    EXPECT_TRUE(out[0].status.ok() && out[0].entry) << name;
    EXPECT_FALSE(out[1].status.ok()) << name;
    if (!out[1].status.ok()) {
      EXPECT_NE(out[1].status.error().message.find("full"), std::string::npos) << out[1].status.error().message;
    }
    EXPECT_FALSE(out[2].status.ok()) << name;
    if (!out[2].status.ok()) {
      EXPECT_TRUE(is_peer_clip_refusal(out[2].status.error())) << name;
    }
    EXPECT_TRUE(out[3].status.ok()) << name;
    EXPECT_FALSE(out[3].entry) << name;
    EXPECT_TRUE(out[4].status.ok() && out[4].entry) << name;

    evict_cached_vault_key(p.key_path);
    auto index = parse_vault_index(testing::read_all(p.index_path));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->clips.size(), 2u) << name;
    for (size_t i : {0, 4}) {
      const auto& id = batch[i].meta.clip_id;
      ASSERT_TRUE(index->clips.count(id)) << name << " " << id;
      ASSERT_TRUE(out[i].entry) << name;
      EXPECT_EQ(out[i].entry->clip_id, id);
      auto opened = decrypt_clip_blob(p, index->clips.at(id));
      ASSERT_TRUE(opened.ok() && *opened) << name << " " << id;
      EXPECT_EQ(as_view(**opened), texts[i]);
    }
    // Nothing left of the clips that were not stored, and no staged files.
    for (size_t i : {1, 2, 3})
      EXPECT_FALSE(fs::exists(p.blobs_dir / (batch[i].meta.clip_id + ".bin"))) << name << " " << i;
    size_t files = 0;
    const std::string stem = id_of(t, 0).substr(0, 30);
    for (const auto& e : fs::directory_iterator(p.blobs_dir))
      files += e.is_regular_file() && e.path().filename().native().find(stem) != std::string::npos;
    EXPECT_EQ(files, 2u) << name;
  }
}

}  // namespace
}  // namespace qf::vault
