/*
 * Checks where a vault lives on disk and how its keys are kept: which clip ids and mesh names may
 * become file names, how other spellings and old layouts are brought into one vault, and how the
 * key file and the keyring behave. The vault tests arrange files under root, call open_mesh or the
 * key functions, and then read the directory back. What is on disk before open_mesh runs decides
 * what it merges or moves.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::mode_of;
using testing::read_all;
using testing::VaultTest;
using testing::write_raw;

// Gives the raw content of a key file; key_of gives the same 32 bytes as a loaded key, so the two
// can be compared letter by letter.
std::string key_bytes(char c) { return std::string(32, c); }
Key32 key_of(char c) {
  Key32 k;
  k.bytes.fill(static_cast<uint8_t>(c));
  return k;
}

TEST(ClipIds, OnlySafeIdsBecomeBlobPaths) {
  // The id becomes one path component with .bin added, so separators, a leading dot, control
  // characters, DEL and NUL are refused, and 255 bytes is the longest accepted. A colon is fine:
  // __control__:update has a path here and is reserved in the next test, so the two checks are
  // independent.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3f2b0c1e-aaaa-4bbb-8ccc-123456789abc", true},
      {"__control__:update", true},
      {"plain", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../../etc/passwd", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"del\x7f", false},
  };
  for (const auto& [id, ok] : cases) {
    auto p = clip_blob_path("/v/blobs", id);
    EXPECT_EQ(p.ok(), ok) << id;
    if (!p.ok()) {
      EXPECT_EQ(p.error().message, "Invalid clip id");
    } else {
      EXPECT_EQ(p->native(), "/v/blobs/" + id + ".bin");
    }
  }
  EXPECT_EQ(clip_blob_size("/v/blobs", "../x"), 0u);
}

TEST(ClipIds, ReservedForms) {
  // The __control__ and __binary__ prefixes count with their colon, __control__ must stand at the
  // start, :manifest must end the id, and :chunk needs more after it. An @ is enough even with
  // nothing behind it, while plain colons are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3f2b0c1e-aaaa-4bbb-8ccc-123456789abc", false},
      {"__control__:update", true},
      {"__control__:rekey:" + std::string(64, 'f') + "@default", true},
      {"__control__", false},
      {"x__control__:update", false},
      {"__binary__:quillfern:linux-x64", true},
      {"__binary__", false},
      {"abc:manifest", true},
      {"abc:manifest2", false},
      {"abc:chunk:0:0:9", true},
      {"abc:chunk", false},
      {"abc@work", true},
      {"abc@", true},
      {"colon:in:id", false},
  };
  for (const auto& [id, reserved] : cases) EXPECT_EQ(is_reserved_clip_id(id), reserved) << id;
}

TEST_F(VaultTest, MeshNamesThatAreNotOneComponentAreRefused) {
  for (const char* bad : {"../x", "a/b", ".."}) EXPECT_FALSE(prepare_vault_paths(bad).ok()) << bad;
  EXPECT_FALSE(fs::exists(root / "x.json"));
}

TEST_F(VaultTest, EverySpellingOfAMeshIsOneVault) {
  struct Case {
    const char* typed;
    const char* mesh;
    const char* index;
    const char* key;
  };
  // Names are trimmed and lower-cased, beyond ASCII too, and a blank one means default. No old
  // unsuffixed files exist here, so the default mesh gets suffixed names. The keyring takes the
  // key file's name with another extension.
  for (const Case& c : {Case{"Work", "work", "index-work.json", "vault-work.key"},
                        Case{" WORK ", "work", "index-work.json", "vault-work.key"},
                        Case{"DEFAULT", "default", "index-default.json", "vault-default.key"},
                        Case{"  ", "default", "index-default.json", "vault-default.key"},
                        Case{"Ärger", "ärger", "index-ärger.json", "vault-ärger.key"}}) {
    VaultPaths p = open_mesh(c.typed);
    EXPECT_EQ(p.mesh, c.mesh) << c.typed;
    EXPECT_EQ(p.index_path, root / "vault" / c.index) << c.typed;
    EXPECT_EQ(p.key_path, root / "vault" / c.key) << c.typed;
    EXPECT_EQ(keyring_path(p).filename(), fs::path(c.key).replace_extension(".keyring")) << c.typed;
  }
}

// The vault an earlier build kept under the name as typed ("Work") beside
// the mesh's own: every clip of both opens from the one vault afterwards, and
// the other spelling's files are kept aside, not removed.
TEST_F(VaultTest, AVaultUnderAnotherSpellingJoinsTheMeshsOwn) {
  struct Case {
    const char* name;
    bool own_clips;     // the mesh's own vault held clips
    bool same_key;      // both spellings had the same key
    char expected_key;  // whose key the mesh keeps: 'o' own, 't' theirs
  };
  for (const Case& c : {Case{"own clips, other key", true, false, 'o'}, Case{"own clips, same key", true, true, 'o'},
                        Case{"own vault empty", false, false, 't'}}) {
    SCOPED_TRACE(c.name);
    // gtest sets the fixture up once per test, not per loop pass, so each case resets it by hand;
    // files merged in one case would otherwise be counted in the next.
    TearDown();
    SetUp();
    fs::path v = root / "vault";
    VaultPaths own = open_mesh("work");
    // The known key goes in before the first clip is stored, so that clip is sealed under it and
    // the letter later tells whose key survived.
    write_raw(own.key_path, key_bytes('o'));
    ::chmod(own.key_path.c_str(), 0600);
    std::string own_id;
    if (c.own_clips) {
      auto stored = store_clip_in_vault(own, "own text", "text/plain", false, std::nullopt, {});
      ASSERT_TRUE(stored.ok());
      own_id = stored->clip_id;
    }
    // The other spelling's vault, as an earlier build wrote it.
    VaultPaths theirs = own;
    // These paths are filled in by hand because open_mesh("Work") would yield the work names.
    // blobs_dir is left as copied, so both vaults share one blob directory and differ in index and
    // key.
    theirs.mesh = "Work";
    theirs.index_path = v / "index-Work.json";
    theirs.key_path = v / "vault-Work.key";
    write_raw(theirs.key_path, key_bytes(c.same_key ? 'o' : 't'));
    ::chmod(theirs.key_path.c_str(), 0600);
    ASSERT_TRUE(save_vault_index(theirs, VaultIndex{}).ok());
    auto their_clip = store_clip_in_vault(theirs, "typed as Work", "text/plain", false, std::nullopt, {});
    ASSERT_TRUE(their_clip.ok());

    VaultPaths joined = open_mesh("WORK");
    EXPECT_EQ(joined.index_path, own.index_path);
    // With clips of its own the mesh keeps key o, and a clip sealed under t must still open below;
    // with an empty vault it takes over t and the list holds that one clip.
    EXPECT_EQ(read_all(own.key_path), key_bytes(c.expected_key));
    auto listed = list_vault_clips_newest_first(joined);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), c.own_clips ? 2u : 1u);
    auto text = load_clip_payload(joined, their_clip->clip_id);
    ASSERT_TRUE(text.ok()) << text.error().message;
    ASSERT_TRUE(text->has_value());
    EXPECT_EQ(std::string((*text)->payload.begin(), (*text)->payload.end()), "typed as Work");
    if (c.own_clips) {
      auto own_text = load_clip_payload(joined, own_id);
      ASSERT_TRUE(own_text.ok() && own_text->has_value());
      EXPECT_EQ(std::string((*own_text)->payload.begin(), (*own_text)->payload.end()), "own text");
    }
    std::vector<std::string> left;
    // The match is case-sensitive, so the mesh's own work files are not counted; lock files are
    // left out. Sorting puts index before vault, which the checks by position rely on.
    for (const auto& e : fs::directory_iterator(v)) {
      std::string n = e.path().filename();
      if (n.find("Work") != std::string::npos && !n.ends_with(".lock")) left.push_back(n);
    }
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with("index-Work.json.merged-")) << left[0];
    EXPECT_TRUE(left[1].starts_with("vault-Work.key.merged-")) << left[1];
    // The next open has nothing left to merge and changes nothing.
    std::string index = read_all(own.index_path);
    (void)open_mesh("Work");
    EXPECT_EQ(read_all(own.index_path), index);
  }
}

TEST_F(VaultTest, KeyringReadLimits) {
  VaultPaths p = open_mesh("m");
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += key_bytes(static_cast<char>('a' + i));
  // Keys are read in whole 32-byte pieces: 70 bytes give two keys and the last 6 are dropped,
  // while 31 give none. A repeated key counts once. Of 20 keys 16 are read, twice what a push
  // keeps.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 0},
      {key_bytes('a') + key_bytes('b') + "123456", 2},
      {twenty, 16},
      {key_bytes('a') + key_bytes('a'), 1},
      {std::string(31, 'z'), 0},
  };
  for (const auto& [bytes, n] : cases) {
    write_raw(keyring_path(p), bytes);
    EXPECT_EQ(read_keyring_keys(p).size(), n) << bytes.size();
  }
}

TEST_F(VaultTest, KeyringPushKeepsEightNewestFirst) {
  VaultPaths p = open_mesh("m");
  for (char c = 'a'; c < 'a' + 8; ++c) push_key_into_keyring(p, key_of(c));
  EXPECT_EQ(read_all(keyring_path(p)).size(), 8u * 32);
  // The ring now holds h down to a; z makes nine, so the oldest goes. Pushing e afterwards moves
  // it to the front instead of adding it twice: e z h g f d c b.
  push_key_into_keyring(p, key_of('z'));
  auto keys = read_keyring_keys(p);
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_TRUE(keys.front().equals(key_of('z')));
  EXPECT_TRUE(keys.back().equals(key_of('b')));  // 'a' fell off
  push_key_into_keyring(p, key_of('e'));
  keys = read_keyring_keys(p);
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_TRUE(keys[0].equals(key_of('e')));
  EXPECT_TRUE(keys[1].equals(key_of('z')));
  EXPECT_EQ(mode_of(keyring_path(p)), 0600u);
  // The default mesh writes its legacy keyring too.
  VaultPaths d = open_mesh("default");
  push_key_into_keyring(d, key_of('q'));
  EXPECT_EQ(read_all(d.base_dir / "vault.keyring"), key_bytes('q'));
  EXPECT_EQ(read_all(d.base_dir / "vault-default.keyring"), key_bytes('q'));
}

TEST_F(VaultTest, KeyIsCachedUntilTheFileChanges) {
  VaultPaths p = open_mesh("m");
  auto first = load_or_create_vault_key(p);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(load_or_create_vault_key(p)->equals(*first));
  fs::path other = root / "newkey";
  write_raw(other, key_bytes('n'));
  // The rename puts a different file under the same path, so a cache that went by the path alone
  // would still return the first key.
  fs::rename(other, p.key_path);
  EXPECT_TRUE(load_or_create_vault_key(p)->equals(key_of('n')));
}

TEST_F(VaultTest, ADamagedKeyIsRefusedNotReplaced) {
  VaultPaths p = open_mesh("m");
  write_raw(p.key_path, "short");
  auto k = load_or_create_vault_key(p);
  // A fresh key in its place would leave whatever was sealed under the old one unreadable, so the
  // load fails and the file keeps its 5 bytes.
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message,
            "Vault key file \"" + p.key_path.native() + "\" is damaged (expected 32 bytes, found 5)");
  EXPECT_EQ(read_all(p.key_path), "short");
}

TEST_F(VaultTest, ConcurrentFirstLoadsAgreeOnOneKey) {
  VaultPaths p = open_mesh("race");
  std::vector<pid_t> kids;
  fs::path out = root / "keys";
  fs::create_directory(out);
  for (int i = 0; i < 8; ++i) {
    // Separate processes share no ordinary memory, so agreement has to come through the files. The
    // parent must not load the key before forking, or the children could inherit it from the
    // cache.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto k = load_or_create_vault_key(p);
      // _exit ends the child without running the rest of the test or any exit handlers; a failed
      // load reaches the parent as status 1.
      if (!k.ok()) ::_exit(1);
      write_raw(out / std::to_string(i), std::string(k->view()));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string on_disk = read_all(p.key_path);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_all(out / std::to_string(i)), on_disk);
}

TEST_F(VaultTest, LegacyPinnedStoreMovesInAndLeftoversAreKept) {
  fs::create_directories(root / "vault" / "pinned" / "blobs");
  write_raw(root / "vault" / "pinned" / "index.json", "{\"clips\":{}}");
  write_raw(root / "vault" / "pinned" / "blobs" / "a.bin", "A");
  VaultPaths p = open_mesh("default");
  // The vault had no index yet, so the pinned one becomes it byte for byte; a newly made empty
  // index would have line breaks and a tombstones member.
  EXPECT_EQ(read_all(p.index_path), "{\"clips\":{}}");
  EXPECT_EQ(read_all(p.blobs_dir / "a.bin"), "A");
  EXPECT_FALSE(fs::exists(root / "vault" / "pinned"));

  // Second legacy store: its index and a blob whose name is taken stay aside.
  fs::create_directories(root / "vault" / "pinned" / "blobs");
  // This text is no valid index, which does not stop the move: the file is set aside with its
  // bytes unchanged.
  write_raw(root / "vault" / "pinned" / "index.json", "legacy");
  write_raw(root / "vault" / "pinned" / "blobs" / "a.bin", "older A");
  open_mesh("default");
  EXPECT_FALSE(fs::exists(root / "vault" / "pinned"));
  EXPECT_EQ(read_all(p.blobs_dir / "a.bin"), "A");
  int aside = 0;
  for (auto& e : fs::directory_iterator(root / "vault"))
    if (e.path().filename().native().rfind("pinned.migrated-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_all(e.path() / "index.json"), "legacy");
      EXPECT_EQ(read_all(e.path() / "blobs" / "a.bin"), "older A");
    }
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace qf::vault
