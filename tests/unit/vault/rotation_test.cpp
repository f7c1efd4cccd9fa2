#include "core/vault/rotation.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/vault/index.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::VaultTest;

class RotationTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    p = open_mesh("work");
    for (int i = 0; i < 4; ++i) {
      auto e = store_clip_in_vault(p, "clip text " + std::to_string(i), "text/plain", false, std::nullopt, {});
      ASSERT_TRUE(e.ok());
      ids.push_back(e->clip_id);
    }
    new_key.bytes.fill(0x5a);
  }

  // Every clip opens (under the key file or a keyring key) to its text, and
  // no temporary or kept original is left in the blob directory.
  void expect_all_readable(const std::string& when) {
    evict_cached_vault_key(p.key_path);
    auto list = list_vault_clips_newest_first(p);
    ASSERT_TRUE(list.ok()) << when;
    ASSERT_EQ(list->size(), ids.size()) << when;
    for (const auto& e : *list) {
      auto opened = decrypt_clip_blob(p, e);
      ASSERT_TRUE(opened.ok() && *opened) << when << ": " << e.clip_id;
      EXPECT_TRUE(as_view(**opened).starts_with("clip text ")) << when;
    }
    for (const auto& f : fs::directory_iterator(p.blobs_dir)) {
      std::string n = f.path().filename().string();
      EXPECT_EQ(n.find(".rot."), std::string::npos) << when << ": " << n;
      EXPECT_EQ(n.find(".bak."), std::string::npos) << when << ": " << n;
    }
  }

  // Runs a rotation of `paths` to `key` in a child killed when it reaches
  // `step`; true when the child died that way and left its mark.
  static bool rotation_killed_at(const VaultPaths& paths, const Key32& key, RotationStep step) {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      (void)rotate_vault_key(paths, key, [step](RotationStep s, size_t) {
        if (s == step) ::kill(::getpid(), SIGKILL);
        return false;
      });
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && rotation_marked(paths);
  }

  VaultPaths p;
  std::vector<std::string> ids;
  Key32 new_key;
};

TEST_F(RotationTest, ResealsEveryClipUnderTheNewKey) {
  Key32 old_key = *load_or_create_vault_key(p);
  auto before = *list_vault_clips_newest_first(p);
  auto r = rotate_vault_key(p, new_key);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, RotationOutcome::kRotated);
  expect_all_readable("after rotation");
  evict_cached_vault_key(p.key_path);
  EXPECT_TRUE(load_or_create_vault_key(p)->equals(new_key));
  EXPECT_TRUE(read_keyring_keys(p).front().equals(old_key));
  auto after = *list_vault_clips_newest_first(p);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_NE(after[i].nonce, before[i].nonce);
    auto blob = read_clip_blob_file(p.blobs_dir, after[i].clip_id);
    EXPECT_TRUE(decrypt_chacha20_poly1305(new_key, **blob, after[i].nonce).ok());
  }
  EXPECT_EQ(*rotate_vault_key(p, new_key), RotationOutcome::kSameKey);
}

// A clip the keyring's key opens is re-sealed too, one larger than a
// re-seal piece comes out whole, and one that no key opens keeps its blob
// and nonce.
TEST_F(RotationTest, ResealsUnderKeyringKeysAndLeavesWhatDoesNotOpen) {
  Key32 older;
  older.bytes.fill(0x33);
  push_key_into_keyring(p, older);
  std::string big(3 << 20, 'b');
  big.replace(0, 10, "clip text ");
  ClipMetadata meta;
  meta.clip_id = "0badc0de-0000-4000-8000-000000000001";
  meta.origin_node_id = "peer-a";
  meta.timestamp_ms = 1;
  meta.mime_types = {"application/octet-stream"};
  meta.payload_size_bytes = big.size();
  meta.nonce = generate_aead_nonce();
  // Stored while `older` was the mesh key (peers' bytes are taken only under
  // the current one), then the key moved on.
  const std::string current = testing::read_all(p.key_path);
  testing::write_raw(p.key_path, std::string(32, '\x33'));
  evict_cached_vault_key(p.key_path);
  ASSERT_TRUE(commit_clip_to_vault(p, meta, *encrypt_chacha20_poly1305(older, big, meta.nonce)).ok());
  testing::write_raw(p.key_path, current);
  evict_cached_vault_key(p.key_path);
  ids.push_back(meta.clip_id);
  // Damaged on disk: opens under nothing.
  fs::path damaged = p.blobs_dir / (ids[0] + ".bin");
  std::string bytes = testing::read_all(damaged);
  bytes[0] ^= 1;
  testing::write_raw(damaged, bytes);
  auto before = *find_vault_clip(p, ids[0]);

  ASSERT_TRUE(rotate_vault_key(p, new_key).ok());
  EXPECT_EQ(testing::read_all(damaged), bytes);
  EXPECT_EQ(**find_vault_clip(p, ids[0]), *before);
  for (size_t i = 1; i < ids.size(); ++i) {
    auto e = **find_vault_clip(p, ids[i]);
    auto opened = decrypt_chacha20_poly1305(new_key, **read_clip_blob_file(p.blobs_dir, ids[i]), e.nonce);
    ASSERT_TRUE(opened.ok()) << ids[i];
    EXPECT_TRUE(as_view(*opened).starts_with("clip text "));
  }
  EXPECT_EQ(as_view(*decrypt_chacha20_poly1305(new_key, **read_clip_blob_file(p.blobs_dir, meta.clip_id),
                                               (*find_vault_clip(p, meta.clip_id))->nonce)),
            big);
}

TEST_F(RotationTest, AFailureAtAnyStepLeavesEveryClipReadable) {
  struct Case {
    RotationStep step;
    size_t n;
  } cases[] = {{RotationStep::kKeyring, 0},       {RotationStep::kSealTemporary, 0}, {RotationStep::kSealTemporary, 2},
               {RotationStep::kBackup, 0},        {RotationStep::kBackup, 3},        {RotationStep::kRename, 0},
               {RotationStep::kRename, 2},        {RotationStep::kIndex, 0},         {RotationStep::kKeyFile, 0}};
  for (const auto& c : cases) {
    std::string when = "step " + std::to_string(static_cast<int>(c.step)) + " #" + std::to_string(c.n);
    auto before = *list_vault_clips_newest_first(p);
    auto r = rotate_vault_key(p, new_key, [&](RotationStep s, size_t n) { return s == c.step && n == c.n; });
    EXPECT_FALSE(r.ok()) << when;
    expect_all_readable(when);
    EXPECT_EQ(*list_vault_clips_newest_first(p), before) << when << ": index restored";
  }
}

TEST_F(RotationTest, AnIndexThatDoesNotReadIsLeftAlone) {
  std::string garbage = "{ not an index";
  ASSERT_TRUE(write_file_atomic_0600(p.index_path, garbage).ok());
  EXPECT_FALSE(rotate_vault_key(p, new_key).ok());
  EXPECT_EQ(testing::read_all(p.index_path), garbage);
}

TEST_F(RotationTest, AKilledRotationIsUndoneByTheNextOne) {
  for (int round = 0; round < 16; ++round) {
    Key32 k;
    k.bytes.fill(static_cast<uint8_t>(0x10 + round));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Killed at a point that moves from round to round.
      (void)rotate_vault_key(p, k, [round](RotationStep s, size_t n) {
        static int calls = 0;
        (void)s;
        (void)n;
        if (++calls == round + 1) ::kill(::getpid(), SIGKILL);
        return false;
      });
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The next rotation (here only its recovery) puts things right first.
    {
      auto lock = lock_vault_index(p);
      ASSERT_TRUE(lock.ok());
      recover_interrupted_rotation(p);
    }
    expect_all_readable("after a kill in round " + std::to_string(round));
  }
}

// Killed at every step in turn, and only opened afterwards (no rotation
// runs): the opening finishes a rotation whose index was saved and undoes
// any other, and every clip opens to its text.
TEST_F(RotationTest, AKilledRotationIsSettledWhenTheVaultIsNextOpened) {
  for (int round = 0; round < 17; ++round) {
    const std::string when = "a kill at fault point " + std::to_string(round);
    Key32 before = *load_or_create_vault_key(p);
    Key32 k;
    k.bytes.fill(static_cast<uint8_t>(0x40 + round));
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)rotate_vault_key(p, k, [round, fd = pipe_fd[1]](RotationStep s, size_t) {
        static int calls = 0;
        if (++calls == round + 1) {
          const char step = static_cast<char>(s);
          (void)!::write(fd, &step, 1);
          ::kill(::getpid(), SIGKILL);
        }
        return false;
      });
      ::_exit(0);
    }
    ::close(pipe_fd[1]);
    char step = -1;
    const bool killed = ::read(pipe_fd[0], &step, 1) == 1;
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    p = open_mesh("work");
    expect_all_readable(when);
    EXPECT_FALSE(rotation_marked(p)) << when;
    evict_cached_vault_key(p.key_path);
    // Past the index save the rotation counts as done; before it, undone.
    const bool done = !killed || static_cast<RotationStep>(step) == RotationStep::kKeyFile ||
                      static_cast<RotationStep>(step) == RotationStep::kCleanup;
    EXPECT_TRUE(load_or_create_vault_key(p)->equals(done ? k : before)) << when;
    if (!killed) break;  // past the last fault point: the rotation ran through
  }
}

// A reader of the key alone (the update manifest's MACs) may be the first
// to come after a killed rotation: it gets the key the vault settles on, not
// the one the key file held when the rotation died.
TEST_F(RotationTest, TheKeyReadAloneIsTheSettledOne) {
  const Key32 before = *load_or_create_vault_key(p);
  const struct {
    RotationStep killed_at;
    bool finished;
  } cases[] = {{RotationStep::kIndex, false}, {RotationStep::kKeyFile, true}};
  for (const auto& c : cases) {
    const std::string when = "killed at step " + std::to_string(static_cast<int>(c.killed_at));
    ASSERT_TRUE(rotation_killed_at(p, new_key, c.killed_at)) << when;
    auto key = read_existing_vault_key("work");
    ASSERT_TRUE(key) << when;
    EXPECT_TRUE(key->equals(c.finished ? new_key : before)) << when;
    EXPECT_FALSE(rotation_marked(p)) << when;
    expect_all_readable(when);
  }
}

// The vault an earlier build kept under another spelling of the mesh's name
// may hold a rotation killed after its blobs were renamed and before its
// index was saved: its clips open only once that is undone, which happens
// before the mesh takes them in, and nothing of that rotation stays behind.
TEST_F(RotationTest, AKilledRotationUnderAnotherSpellingIsSettledBeforeItJoins) {
  VaultPaths theirs = p;
  theirs.mesh = "Work";
  theirs.index_path = p.base_dir / "index-Work.json";
  theirs.key_path = p.base_dir / "vault-Work.key";
  Key32 their_key;
  their_key.bytes.fill(0x21);
  ASSERT_TRUE(write_file_atomic_0600(theirs.key_path, their_key.view()).ok());
  ASSERT_TRUE(save_vault_index(theirs, VaultIndex{}).ok());
  auto clip = store_clip_in_vault(theirs, "typed as Work", "text/plain", false, std::nullopt, {});
  ASSERT_TRUE(clip.ok());
  ASSERT_TRUE(rotation_killed_at(theirs, new_key, RotationStep::kIndex));

  VaultPaths joined = open_mesh("work");
  auto text = load_clip_payload(joined, clip->clip_id);
  ASSERT_TRUE(text.ok()) << text.error().message;
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(std::string((*text)->payload.begin(), (*text)->payload.end()), "typed as Work");
  for (const auto& dir : {p.base_dir, p.blobs_dir})
    for (const auto& f : fs::directory_iterator(dir)) {
      std::string n = f.path().filename();
      EXPECT_FALSE(n.starts_with(".index-Work.json")) << n;
      EXPECT_EQ(n.find(".rot."), std::string::npos) << n;
      EXPECT_EQ(n.find(".bak."), std::string::npos) << n;
    }
}

TEST_F(RotationTest, AnotherMeshsKilledRotationIsLeftToItsOwnHeal) {
  // The blob folder is shared: a rotation of "work" must not settle, or
  // throw away, what a killed rotation of "home" left there.
  VaultPaths home = open_mesh("home");
  auto clip = store_clip_in_vault(home, "kept at home", "text/plain", false, std::nullopt, {});
  ASSERT_TRUE(clip.ok());
  ASSERT_TRUE(rotation_killed_at(home, new_key, RotationStep::kIndex));

  Key32 work_key;
  work_key.bytes.fill(0x33);
  ASSERT_TRUE(rotate_vault_key(p, work_key, {}).ok());

  evict_cached_vault_key(home.key_path);
  VaultPaths reopened = open_mesh("home");
  EXPECT_FALSE(rotation_marked(reopened));
  auto text = load_clip_payload(reopened, clip->clip_id);
  ASSERT_TRUE(text.ok()) << text.error().message;
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(std::string((*text)->payload.begin(), (*text)->payload.end()), "kept at home");
}

// Placeholders are sealed under a key of their own (placeholder.hpp), so no
// check of the mesh key opens them: a rotation re-seals them all the same,
// in this build's form whichever form they were stored in, and the heal of
// a rotation's leftovers takes them for the clips they are.
TEST_F(RotationTest, PlaceholdersOfEitherFormComeOutInThisBuildsForm) {
  Key32 old_key = *load_or_create_vault_key(p);
  auto commit_placeholder = [&](const std::string& id) {
    ClipMetadata m;
    m.clip_id = id;
    m.origin_node_id = "peer-a";
    m.timestamp_ms = 1;
    m.mime_types = {"image/png"};
    m.payload_size_bytes = 70000;
    m.nonce = generate_aead_nonce();
    ASSERT_TRUE(commit_clip_to_vault(p, m, *seal_remote_placeholder(old_key, m.nonce)).ok());
  };
  commit_placeholder("placeholder-now");
  commit_placeholder("placeholder-early");
  // As an earlier build stored it: under the mesh key itself.
  const std::string early_nonce = (*find_vault_clip(p, "placeholder-early"))->nonce;
  testing::write_raw(p.blobs_dir / "placeholder-early.bin",
                     *encrypt_chacha20_poly1305(old_key, "QFREMOT1", early_nonce));
  const std::string before_now = testing::read_all(p.blobs_dir / "placeholder-now.bin");

  ASSERT_TRUE(rotate_vault_key(p, new_key).ok());
  evict_cached_vault_key(p.key_path);
  auto check = [&](const std::string& when) {
    for (const std::string id : {"placeholder-now", "placeholder-early"}) {
      auto e = **find_vault_clip(p, id);
      const std::string blob = testing::read_all(p.blobs_dir / (id + ".bin"));
      EXPECT_EQ(blob, *seal_remote_placeholder(new_key, e.nonce)) << when << ": " << id;
      EXPECT_FALSE(decrypt_chacha20_poly1305(new_key, blob, e.nonce).ok()) << when << ": " << id;
      auto opened = decrypt_clip_blob(p, e);
      ASSERT_TRUE(opened.ok() && *opened) << when << ": " << id;
      EXPECT_EQ(as_view(**opened), "QFREMOT1") << when << ": " << id;
    }
  };
  check("after the rotation");
  // A kept original a killed rotation of an earlier build left without a
  // mark: the re-sealed placeholder in place is the clip, and stays.
  const fs::path left = p.blobs_dir / ".placeholder-now.bin.bak.0123456789abcdef";
  testing::write_raw(left, before_now);
  {
    auto lock = lock_vault_index(p);
    ASSERT_TRUE(lock.ok());
    recover_interrupted_rotation(p);
  }
  EXPECT_FALSE(fs::exists(left));
  check("after the heal");
}

}  // namespace
}  // namespace qf::vault
