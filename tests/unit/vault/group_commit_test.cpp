#include "core/vault/group_commit.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qf::vault
