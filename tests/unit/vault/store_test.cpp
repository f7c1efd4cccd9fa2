/*
 * Exercises the clip store against real vault directories: storing local clips, committing clips
 * from peers, and reading them back. Local stores look for an existing clip with the same content
 * first and reuse it, so many tests compare clip ids to tell reuse from a new clip. Peer commits
 * are built from metadata plus bytes sealed with the same nonce, and are checked for id, key, size
 * and tombstones. Tests that depend on time replace the clock for their scope. The last test forks
 * several processes onto one index to check that its updates are not lost.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/rotation.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::read_all;
using testing::VaultTest;
using testing::write_raw;

// Builds only the start of a PNG, up to the end of the header fields, with no checksum or image
// data; that is enough for the dimensions to be read. A width of 640 becomes 00 00 02 80. The
// signature is given its length of 8 explicitly.
std::string png(uint32_t w, uint32_t h) {
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(w) + be(h) + std::string(5, '\0');
}

size_t blob_count(const VaultPaths& p) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(p.blobs_dir)) n += e.is_regular_file();
  return n;
}

// A failure is recorded without stopping the test, and an empty entry comes back, so later
// comparisons of ids may fail as a consequence.
StoredClipEntry store(const VaultPaths& p, std::string_view payload, std::string_view mime = "text/plain",
                      std::optional<std::string_view> source = std::nullopt, std::vector<std::string> extras = {}) {
  auto r = store_clip_in_vault(p, payload, mime, false, source, extras);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : StoredClipEntry{};
}

// The nonce must be the one the payload is sealed with. The size is whatever the peer claims,
// which lets a test claim more than the sealed bytes hold.
ClipMetadata meta_for(const std::string& id, int64_t ts, std::string nonce, uint64_t size) {
  ClipMetadata m;
  m.clip_id = id;
  m.origin_node_id = "peer-x";
  m.timestamp_ms = ts;
  m.mime_types = {"text/plain"};
  m.payload_size_bytes = size;
  m.nonce = std::move(nonce);
  m.ttl_seconds = 60;
  return m;
}

TEST_F(VaultTest, StoringTheSameTextTwiceReusesTheClip) {
  VaultPaths p = open_mesh("m");
  StoredClipEntry first = store(p, "hello");
  EXPECT_EQ(first.clip_id.size(), 36u);
  EXPECT_EQ(first.ttl_seconds, 86400);
  EXPECT_EQ(first.nonce.size(), 12u);
  // A clip stored in between makes the reuse visible: "hello" must move back to the front, with a
  // later time than "other".
  store(p, "other");
  StoredClipEntry again = store(p, "hello");
  EXPECT_EQ(again.clip_id, first.clip_id);
  auto list = list_vault_clips_newest_first(p);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->front().clip_id, first.clip_id);
  EXPECT_GT(again.timestamp_ms, (*list)[1].timestamp_ms);
  // Three stores leave two blobs, since the reused clip keeps its own.
  EXPECT_EQ(blob_count(p), 2u);
  // The type is part of a clip's identity: equal bytes under another type make a new clip.
  EXPECT_NE(store(p, "hello", "text/html").clip_id, first.clip_id);
}

// The duplicate search trusts a digest only to pass a clip over: a clip it
// names is still opened and compared, an entry without one (written by an
// earlier build) is compared and gets its digest, and a rotation drops the
// digests of the old key.
TEST_F(VaultTest, DuplicatesAreFoundByDigestAndCheckedByContent) {
  VaultPaths p = open_mesh("m");
  StoredClipEntry hello = store(p, "hello");
  StoredClipEntry other = store(p, "other");
  ASSERT_EQ(hello.content_digest.size(), 32u);
  EXPECT_NE(hello.content_digest, other.content_digest);
  // The index is not sealed: the digest is keyed, not a plain hash.
  EXPECT_EQ(read_all(p.index_path).find("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"),
            std::string::npos);

  // Loads, changes and saves the index under one lock, which is released when the lambda returns,
  // before the next store. A failed ASSERT here leaves only the lambda, not the test.
  auto edit = [&](const std::function<void(VaultIndex&)>& f) {
    auto lock = lock_vault_index(p);
    ASSERT_TRUE(lock.ok());
    auto idx = load_vault_index(p);
    ASSERT_TRUE(idx.ok());
    f(*idx);
    ASSERT_TRUE(save_vault_index(p, *idx).ok());
  };
  // A digest that claims "hello" for the clip holding "other" finds nothing.
  edit([&](VaultIndex& idx) {
    // Leaves two entries to examine for "hello": one whose digest matches but whose content does
    // not, and one with the right content and no digest.
    idx.clips.at(other.clip_id).content_digest = hello.content_digest;
    idx.clips.at(hello.clip_id).content_digest.clear();
  });
  EXPECT_EQ(store(p, "hello").clip_id, hello.clip_id);
  // Finding the clip by comparison has also filled in the digest that was cleared.
  EXPECT_EQ(load_vault_index(p)->clips.at(hello.clip_id).content_digest, hello.content_digest);
  EXPECT_NE(store(p, "other").clip_id, other.clip_id);  // the wrong digest passes "other" over: a new clip
  // The clips are "hello", the old "other" with the wrong digest, and the new "other".
  EXPECT_EQ(list_vault_clips_newest_first(p)->size(), 3u);

  Key32 next;
  next.bytes.fill(0x42);
  ASSERT_TRUE(rotate_vault_key(p, next).ok());
  for (const auto& [id, e] : load_vault_index(p)->clips) EXPECT_TRUE(e.content_digest.empty()) << id;
  // With the digests gone, the search falls back to comparing contents, so the rotation causes no
  // duplicate, and the match gets a new digest.
  EXPECT_EQ(store(p, "hello").clip_id, hello.clip_id);
  EXPECT_EQ(load_vault_index(p)->clips.at(hello.clip_id).content_digest.size(), 32u);
}

TEST_F(VaultTest, StoresWithinOneMillisecondStillOrder) {
  VaultPaths p = open_mesh("m");
  ScopedTestClock clock([] { return int64_t{1000}; });
  StoredClipEntry a = store(p, "a");
  StoredClipEntry b = store(p, "b");
  EXPECT_EQ(a.timestamp_ms, 1000);
  // The clock still says 1000, so the second clip takes the newest time plus one.
  EXPECT_EQ(b.timestamp_ms, 1001);
  // A newest clip at the very end of time does not wrap around.
  ClipMetadata far = meta_for("far", INT64_MAX, generate_aead_nonce(), 1);
  auto key = load_or_create_vault_key(p);
  ASSERT_TRUE(commit_clip_to_vault(p, far, *encrypt_chacha20_poly1305(*key, "x", far.nonce)).ok());
  // Adding one to the newest time would overflow here, so the time stays at the maximum and the
  // two clips share it.
  EXPECT_EQ(store(p, "c").timestamp_ms, INT64_MAX);
}

TEST_F(VaultTest, MarkersOfStoredClips) {
  VaultPaths p = open_mesh("m");
  using V = std::vector<std::string>;
  // The carriage return and the line feed each become a space, hence two spaces in the marker.
  EXPECT_EQ(store(p, "hello\r\nworld").mime_types, (V{"text/plain", "x-qf-plain-b64:" + base64_encode("hello  world")}));
  EXPECT_EQ(store(p, "file:///a", "text/uri-list").mime_types, V{"text/uri-list"});
  // These bytes are not valid UTF-8, so no plain text marker is made.
  EXPECT_EQ(store(p, "\xff\xfe", "text/plain").mime_types, V{"text/plain"});
  // Source and extras are trimmed, the empty extra is dropped, and so is the one repeating the
  // main type. The expected literal is split before "480" because the hex escape would otherwise
  // take in those digits.
  EXPECT_EQ(store(p, png(640, 480), "image/png", " Viewer ", {" x-qf-file:a.png ", "", "image/png"}).mime_types,
            (V{"image/png", "x-qf-dims:640\xc3\x97" "480", "x-qf-source:Viewer", "x-qf-file:a.png"}));
  std::string manifest = "QFMETA1\n4096\n4096\ta.txt\t/nowhere/a.txt\n";
  StoredClipEntry files = store(p, manifest, "application/x-quillfern-files");
  EXPECT_EQ(files.mime_types, (V{"application/x-quillfern-files", "x-qf-files:a.txt (1 file)"}));
  // The size comes from the 4096 in the manifest, not from the length of the manifest text.
  EXPECT_EQ(files.payload_size_bytes, 4096u);

  auto rtf = store_rich_text_clip(p, "{\\rtf1 Hi}", "Application/RTF", std::nullopt, false, std::nullopt, {});
  ASSERT_TRUE(rtf.ok());
  // The type is normalised to text/rtf, and as no plain text was passed, "Hi" is extracted from
  // the RTF.
  EXPECT_EQ(rtf->mime_types, (V{"text/rtf", "text/plain", "x-qf-plain-b64:" + base64_encode("Hi")}));
  // Longer than the marker may hold: of 20000 characters, the first 16384 are kept.
  std::string long_plain(20000, 'w');
  auto html = store_rich_text_clip(p, "<p>x</p>", "text/html", long_plain, false, std::nullopt, {"x-qf-file:a.html"});
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->mime_types, (V{"text/html", "text/plain", "x-qf-plain-b64:" + base64_encode(std::string(16384, 'w')),
                                 "x-qf-file:a.html"}));
}

// The later of a file's modification and status change times, in
// milliseconds rounded up.
int64_t change_ms(const fs::path& f) {
  // Rounding up keeps the result from falling before the real change: 5 s and 1 ns gives 5001,
  // while exactly 5 s stays 5000.
  struct stat st {};
  EXPECT_EQ(::stat(f.c_str(), &st), 0);
  int64_t ms = 0;
  for (const timespec& t : {st.st_mtim, st.st_ctim})
    ms = std::max<int64_t>(ms, int64_t{t.tv_sec} * 1000 + (t.tv_nsec + 999999) / 1000000);
  return ms;
}

// Reads the system clock directly, so a ScopedTestClock has no influence on it.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A manifest names its files by path and size: copied again after the file
// changed in place (same size), it is a new clip, which peers fetch afresh.
TEST_F(VaultTest, AManifestIsTheSameClipOnlyWhileItsFilesAreUnchanged) {
  VaultPaths p = open_mesh("m");
  const fs::path file = root / "big.bin";
  write_raw(file, "aaaa");
  const std::string manifest = "QFMETA1\n4\n4\tbig.bin\t" + file.string() + "\n";
  // One millisecond past the file's last change, so the clip is newer than the file. The clock
  // lambda captures this variable by reference, and later assignments move the store's time.
  int64_t clock = change_ms(file) + 1;
  ScopedTestClock at([&clock] { return clock; });
  const std::string first = store(p, manifest, kFilesMime).clip_id;
  EXPECT_EQ(store(p, manifest, kFilesMime).clip_id, first);

  // The rewrite happens after the clip's time on the wall clock, as it would.
  while (wall_ms() <= clock + 1) std::this_thread::yield();
  // Same path and same length, so the manifest text stays identical and only the file's change
  // time can reveal the rewrite.
  write_raw(file, "bbbb");
  clock = change_ms(file) + 1;
  const std::string second = store(p, manifest, kFilesMime).clip_id;
  EXPECT_NE(second, first);
  EXPECT_EQ(store(p, manifest, kFilesMime).clip_id, second);

  // Nothing vouches for a file that is gone, nor a clip time ahead of this clock.
  fs::remove(file);
  // The manifest still matches byte for byte, but the file can no longer be checked, so the clip
  // is not reused.
  EXPECT_NE(store(p, manifest, kFilesMime).clip_id, second);
  write_raw(file, "cccc");
  clock = change_ms(file) + 1;
  const std::string third = store(p, manifest, kFilesMime).clip_id;
  // Puts the clock one millisecond behind the time at which the third clip was stored, although
  // the file is unchanged.
  --clock;
  EXPECT_NE(store(p, manifest, kFilesMime).clip_id, third);
}

TEST_F(VaultTest, CommitHonoursTombstones) {
  VaultPaths p = open_mesh("m");
  ScopedTestClock clock([] { return int64_t{5000}; });
  auto key = load_or_create_vault_key(p);
  VaultIndex idx;
  // A tombstone wins when the clip is not newer: 4000 against 4000 keeps the clip out, while 3000
  // against 2999 lets it in and removes the tombstone.
  idx.tombstones = {{"kept-out", 4000}, {"revived", 2999}};
  ASSERT_TRUE(save_vault_index(p, idx).ok());
  for (auto [id, ts] : std::vector<std::pair<std::string, int64_t>>{{"kept-out", 4000}, {"revived", 3000}, {"zero", 0}}) {
    ClipMetadata m = meta_for(id, ts, generate_aead_nonce(), 5);
    // The commit reports success for the clip that is kept out as well, so only the index and the
    // blob directory show the difference.
    ASSERT_TRUE(commit_clip_to_vault(p, m, *encrypt_chacha20_poly1305(*key, "hello", m.nonce)).ok());
  }
  auto back = load_vault_index(p);
  EXPECT_FALSE(back->clips.count("kept-out"));
  EXPECT_FALSE(fs::exists(p.blobs_dir / "kept-out.bin"));
  EXPECT_TRUE(back->tombstones.count("kept-out"));
  EXPECT_TRUE(back->clips.count("revived"));
  EXPECT_FALSE(back->tombstones.count("revived"));
  // A timestamp of zero is replaced by the current time, here 5000.
  EXPECT_EQ(back->clips.at("zero").timestamp_ms, 5000);
  // The missing companion marker is completed from the content.
  EXPECT_EQ(back->clips.at("zero").mime_types,
            (std::vector<std::string>{"text/plain", "x-qf-plain-b64:" + base64_encode("hello")}));
}

TEST_F(VaultTest, CommitRefusesBytesThatDoNotOpen) {
  VaultPaths p = open_mesh("m");
  auto key = load_or_create_vault_key(p);
  Key32 stranger;
  stranger.bytes.fill(9);
  ClipMetadata m = meta_for("c1", 10, generate_aead_nonce(), 5);
  // Sealed under a key this mesh does not have, so the bytes cannot be opened.
  auto r = commit_clip_to_vault(p, m, *encrypt_chacha20_poly1305(stranger, "hello", m.nonce));
  EXPECT_FALSE(r.ok());
  // These bytes do open, but 8 of them do not match the claimed 500.
  ClipMetadata fake = meta_for("c2", 10, generate_aead_nonce(), 500);
  EXPECT_FALSE(commit_clip_to_vault(p, fake, *encrypt_chacha20_poly1305(*key, "ABCDEFGH", fake.nonce)).ok());
  // Both refusals must leave neither a blob nor an index entry.
  EXPECT_EQ(blob_count(p), 0u);
  EXPECT_TRUE(load_vault_index(p)->clips.empty());

  // A placeholder is the accepted exception to the size check: it claims 500 bytes without holding
  // them. It also gets no plain text marker, since its content is not the clip's.
  ClipMetadata ph = meta_for("c3", 10, generate_aead_nonce(), 500);
  std::string sealed = *seal_remote_placeholder(*key, ph.nonce);
  ASSERT_TRUE(commit_clip_to_vault(p, ph, sealed).ok());
  EXPECT_EQ(load_vault_index(p)->clips.at("c3").mime_types, std::vector<std::string>{"text/plain"});
  ClipMetadata bad_id = meta_for("../evil", 10, generate_aead_nonce(), 5);
  // The sealed bytes belong to another nonce and would not open either; this message shows that
  // the id is judged first.
  EXPECT_EQ(commit_clip_to_vault(p, bad_id, sealed).error().message, "Invalid clip id");

  // A key that moved into the keyring opens our own older blobs, never what a
  // peer sends: whoever was revoked knows it.
  push_key_into_keyring(p, stranger);
  auto old_key = commit_clip_to_vault(p, m, *encrypt_chacha20_poly1305(stranger, "hello", m.nonce));
  ASSERT_FALSE(old_key.ok());
  EXPECT_TRUE(is_peer_clip_refusal(old_key.error()));
  EXPECT_EQ(old_key.error().message, "Clip c1 does not open under this mesh's key; not stored");
  EXPECT_FALSE(load_vault_index(p)->clips.count("c1"));
}

TEST_F(VaultTest, CommitRefusesReservedIdsAndIdsOfAnotherMesh) {
  VaultPaths def = open_mesh("default");
  VaultPaths work = open_mesh("work");
  StoredClipEntry held = store(def, "default's clip");
  // Kept for a comparison at the end, which shows that the refused commits did not overwrite the
  // other mesh's blob.
  const std::string held_blob = read_all(def.blobs_dir / (held.clip_id + ".bin"));
  auto key = load_or_create_vault_key(work);
  struct Case {
    std::string id;
    std::string why;
  } cases[] = {
      {"__control__:rekey:" + std::string(64, 'a') + "@default", "Reserved clip id; not stored"},
      {"__control__:update", "Reserved clip id; not stored"},
      {"__binary__:quillfern", "Reserved clip id; not stored"},
      {"c9:manifest", "Reserved clip id; not stored"},
      {"c9:chunk:0:0:1", "Reserved clip id; not stored"},
      {held.clip_id + "@default", "Reserved clip id; not stored"},
      {held.clip_id, "Clip " + held.clip_id + " is held by another mesh; not stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The payload is properly sealed under the key of "work" with the right size, so the id is the
    // only ground for refusal.
    ClipMetadata m = meta_for(c.id, 10, generate_aead_nonce(), 5);
    auto r = commit_clip_to_vault(work, m, *encrypt_chacha20_poly1305(*key, "hello", m.nonce));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_peer_clip_refusal(r.error()));
    EXPECT_EQ(r.error().message, c.why);
    // The check on its own must give the same reason as the commit.
    EXPECT_EQ(peer_clip_id_refusal(work, c.id), c.why);
  }
  EXPECT_TRUE(load_vault_index(work)->clips.empty());
  EXPECT_EQ(read_all(def.blobs_dir / (held.clip_id + ".bin")), held_blob);
  // The mesh that holds the id is not "another" to itself, and a plain id is fine.
  EXPECT_EQ(peer_clip_id_refusal(def, held.clip_id), std::nullopt);
  EXPECT_EQ(peer_clip_id_refusal(work, "5f0c2a7e-9d1b-4c3a-8e6f-2b7d9a1c0e44"), std::nullopt);
  // A failure of this device is no refusal of the peer's clip.
  EXPECT_FALSE(is_peer_clip_refusal(Error("Failed to write blob for clip: x")));
}

TEST_F(VaultTest, BlobsOpenWithOlderKeysAfterARotation) {
  VaultPaths p = open_mesh("m");
  StoredClipEntry e = store(p, "sealed under the first key");
  auto old_key = load_or_create_vault_key(p);
  // The old key has to enter the keyring before the key file is replaced, or the existing blob
  // could no longer be opened.
  push_key_into_keyring(p, *old_key);
  write_raw(root / "new.key", std::string(32, 'N'));
  // Renaming puts the complete new key in place in one step.
  fs::rename(root / "new.key", p.key_path);
  auto pt = decrypt_clip_blob(p, e);
  ASSERT_TRUE(pt.ok() && *pt);
  EXPECT_EQ(as_view(**pt), "sealed under the first key");
  StoredClipEntry short_nonce = e;
  short_nonce.nonce.resize(11);
  // An unusable nonce gives a successful call with no content, not an error; the dereference
  // relies on that.
  EXPECT_FALSE(*decrypt_clip_blob(p, short_nonce));
  // "1" selects by position, not by id; the vault holds a single clip.
  auto loaded = load_clip_payload(p, "1");
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ((*loaded)->entry.clip_id, e.clip_id);
  auto raw = read_clip_entry_and_blob(p, e.clip_id);
  ASSERT_TRUE(raw.ok() && *raw);
  // This call hands out the blob as it lies on disk, still sealed.
  EXPECT_EQ((*raw)->blob, read_all(p.blobs_dir / (e.clip_id + ".bin")));
}

TEST_F(VaultTest, ConcurrentProcessesLoseNoClip) {
  VaultPaths p = open_mesh("busy");
  constexpr int kProcs = 8, kEach = 100;
  std::vector<pid_t> kids;
  for (int proc = 0; proc < kProcs; ++proc) {
    pid_t pid = ::fork();
    // The child leaves through _exit on each path, so it never returns into the test runner or
    // runs the fixture's cleanup on the directory the others still use.
    if (pid == 0) {
      // The same content from every process at once is still one clip.
      if (!store_clip_in_vault(p, "shared", "text/plain", false, std::nullopt, {}).ok()) ::_exit(1);
      for (int i = 0; i < kEach; ++i) {
        // Distinct lengths keep the duplicate search from opening blobs.
        std::string text(static_cast<size_t>(proc * kEach + i + 1), static_cast<char>('a' + proc));
        // Lengths run from 1 to 100 in the first process, 101 to 200 in the second, and up to 800
        // in the last.
        auto r = store_clip_in_vault(p, text, "text/plain", false, std::nullopt, {});
        if (!r.ok()) {
          std::fprintf(stderr, "%s\n", format_error_report(r.error()).c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // All children are waited for before the index is read, so the counts below are final.
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 8 × 100 distinct texts plus the one shared clip make 801; a lost index update would give
  // fewer, a duplicate of "shared" more.
  EXPECT_EQ(load_vault_index(p)->clips.size(), size_t{kProcs * kEach + 1});
  EXPECT_EQ(blob_count(p), size_t{kProcs * kEach + 1});
}

}  // namespace
}  // namespace qf::vault
