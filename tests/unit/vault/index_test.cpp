/*
 * Checks how a vault's index goes from text to memory and back. The parser and the writer are run
 * on plain strings; the other tests go through real files with save_vault_index and
 * load_vault_index, and open_mesh has to run before those calls because it yields the paths they
 * take. Several tests turn on state that outlives one call: the files under root, the loader's
 * cache, and the clock that ScopedTestClock fixes for tombstone ages.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/vault/index.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::mode_of;
using testing::read_all;
using testing::VaultTest;
using testing::write_raw;

// ttl is spliced in as raw text, so a case can pass null, 1.0 or a number too big for int64_t.
// extra lands after the nonce and has to bring its own leading comma.
std::string entry_json(const std::string& id, const std::string& ttl = "86400", const std::string& extra = "") {
  return "{\"clip_id\":\"" + id +
         "\",\"origin_node_id\":\"n\",\"timestamp_ms\":5,\"mime_types\":[\"text/plain\"],"
         "\"payload_size_bytes\":3,\"is_pinned\":false,\"ttl_seconds\":" +
         ttl + ",\"nonce\":[1,2,3]" + extra + "}";
}

StoredClipEntry entry(const std::string& id, int64_t ts) {
  StoredClipEntry e;
  e.clip_id = id;
  e.origin_node_id = "node";
  e.timestamp_ms = ts;
  e.mime_types = {"text/plain"};
  e.payload_size_bytes = 1;
  e.nonce = std::string(12, '\x05');
  return e;
}

TEST(IndexReader, StrictRules) {
  const std::string a = entry_json("a");
  // Apart from the digest, a bad member fails the whole text, not just its clip.
  // 9223372036854775808 is one above INT64_MAX and fails, while -9223372036854775808 is INT64_MIN
  // and passes. Unknown members are skipped, but a repeated known one is refused, at the top level
  // and inside a clip alike. clips is required; tombstones may be absent.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"   \n", false},
      {"{\"clips\":{}}", true},
      {"{\"tombstones\":{}}", false},
      {"{\"clips\":[]}", false},
      {"{\"clips\":{\"a\":" + a + "},\"tombstones\":{\"b\":7}}", true},
      {"{\"clips\":{\"a\":" + entry_json("a", "null") + "}}", false},
      {"{\"clips\":{\"a\":" + entry_json("a", "1.0") + "}}", false},
      {"{\"clips\":{\"a\":" + entry_json("a", "1e3") + "}}", false},
      {"{\"clips\":{\"a\":" + entry_json("a", "9223372036854775808") + "}}", false},
      {"{\"clips\":{\"a\":" + entry_json("a", "-9223372036854775808") + "}}", true},
      {"{\"clips\":{\"a\":" + entry_json("a", "1", ",\"ttl_seconds\":2") + "}}", false},
      {"{\"clips\":{\"a\":" + entry_json("a", "1", ",\"future\":[null]") + "},\"x\":1}", true},
      {"{\"clips\":{},\"clips\":{}}", false},
      {"{\"clips\":{},\"tombstones\":{\"a\":1.5}}", false},
      {"{\"clips\":{},\"tombstones\":null}", false},
      {"{\"clips\":{}} x", false},
      {"[]", false},
      {"{\"clips\":{\"a\":" + entry_json("a", "1", ",\"content_digest\":\"" + std::string(64, 'a') + "\"") + "}}", true},
      // A digest is a hint a store checks: one that is not 32 bytes in hex is left out.
      {"{\"clips\":{\"a\":" + entry_json("a", "1", ",\"content_digest\":7") + "}}", true},
      {"{\"clips\":{\"a\":" + entry_json("a", "1", ",\"content_digest\":\"zz\",\"content_digest\":\"\"") + "}}", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_vault_index(text).has_value(), ok) << text;
  auto idx = parse_vault_index("{\"clips\":{\"k\":" + entry_json("other") + "}}");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->clips.at("k").clip_id, "other");  // keyed by the member name
  EXPECT_EQ(idx->clips.at("k").nonce, std::string("\x01\x02\x03"));
  // 64 upper-case digits decode to 32 bytes of 0xaa; 63 digits are one short; the last has the
  // right length, 62 + 2, but g is no hex digit. The last two leave content_digest empty and the
  // clip still loads.
  for (std::string digest : {std::string(64, 'A'), std::string(63, 'a'), std::string(62, 'a') + "g0"}) {
    auto d = parse_vault_index("{\"clips\":{\"a\":" + entry_json("a", "1", ",\"content_digest\":\"" + digest + "\"") + "}}");
    ASSERT_TRUE(d) << digest;
    EXPECT_EQ(d->clips.at("a").content_digest, digest[0] == 'A' ? std::string(32, '\xaa') : "") << digest;
  }
  // A nonce element has to fit one byte, so 256 makes the parse fail. The position found in one
  // entry_json("a") holds for the other because both calls build the same text, and 7 is the
  // length of [1,2,3].
  EXPECT_FALSE(parse_vault_index("{\"clips\":{\"a\":" + entry_json("a").replace(entry_json("a").find("[1,2,3]"), 7, "[256]") + "}}"));
}

TEST_F(VaultTest, PreparedVaultHasItsExactFiles) {
  VaultPaths p = open_mesh(" work ");
  EXPECT_EQ(p.mesh, "work");
  EXPECT_EQ(p.index_path, root / "vault" / "index-work.json");
  EXPECT_EQ(p.key_path, root / "vault" / "vault-work.key");
  EXPECT_EQ(mode_of(root / "vault"), 0700u);
  EXPECT_EQ(mode_of(root / "vault" / "blobs"), 0700u);
  EXPECT_EQ(mode_of(p.index_path), 0600u);
  // Opening the mesh has already written an empty index, with both members present, before
  // anything is saved.
  EXPECT_EQ(read_all(p.index_path), "{\n  \"clips\": {},\n  \"tombstones\": {}\n}");
  auto key = load_or_create_vault_key(p);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(read_all(p.key_path), std::string(key->view()));
  EXPECT_EQ(mode_of(p.key_path), 0600u);
}

TEST_F(VaultTest, SavedEntryLayoutIsExact) {
  VaultPaths p = open_mesh("m");
  VaultIndex idx;
  StoredClipEntry e = entry("id1", -4);
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once. The bytes must come out unsigned, as 0 and 255.
  e.nonce = std::string("\x00\xff", 2);
  // The literal is split before the 2 because a hex escape takes in all the hex digits that follow
  // it.
  e.mime_types = {"text/plain", "x-qf-dims:1\xc3\x97" "2"};
  insert_vault_clip(idx, e);
  idx.tombstones["gone"] = 9;
  // At time 10 the tombstone stamped 9 is one millisecond old and stays. By the real clock it
  // would be past retention, and the expected text would not match.
  ScopedTestClock clock([] { return int64_t{10}; });
  ASSERT_TRUE(save_vault_index(p, idx).ok());
  EXPECT_EQ(read_all(p.index_path),
            "{\n  \"clips\": {\n    \"id1\": {\n      \"clip_id\": \"id1\",\n      \"origin_node_id\": \"node\",\n"
            "      \"timestamp_ms\": -4,\n      \"mime_types\": [\n        \"text/plain\",\n"
            "        \"x-qf-dims:1\xc3\x97" "2\"\n      ],\n      \"payload_size_bytes\": 1,\n"
            "      \"is_pinned\": false,\n      \"ttl_seconds\": 0,\n      \"nonce\": [\n        0,\n        255\n"
            "      ]\n    }\n  },\n  \"tombstones\": {\n    \"gone\": 9\n  }\n}");
  auto back = load_vault_index(p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->clips.at("id1"), e);
}

TEST(IndexWriter, MatchesThePrettyJsonWriter) {
  for (auto [mimes, nonce] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, ""},
           {{"a\"b\\c\n\t\x01\x1f\x7f", "caf\xc3\xa9", "bad\xff"}, std::string("\x00\x0c\xff", 3)}}) {
    StoredClipEntry e = entry("k\"ey", -1);
    e.mime_types = mimes;
    e.nonce = nonce;
    // Just the second pair has a digest, so the loop covers the member left out as well as
    // written.
    if (!nonce.empty()) e.content_digest = std::string(31, '\x01') + "\xfe";
    e.is_pinned = true;
    e.payload_size_bytes = UINT64_MAX;
    VaultIndex idx;
    insert_vault_clip(idx, e);
    idx.tombstones["t\n"] = INT64_MIN;
    json::Json j;
    json::Json je;
    je["clip_id"] = e.clip_id;
    je["origin_node_id"] = e.origin_node_id;
    je["timestamp_ms"] = e.timestamp_ms;
    je["mime_types"] = json::Json::array();
    for (auto& m : mimes) je["mime_types"].push_back(m);
    je["payload_size_bytes"] = e.payload_size_bytes;
    je["is_pinned"] = e.is_pinned;
    je["ttl_seconds"] = e.ttl_seconds;
    je["nonce"] = json::Json::array();
    // char may be signed, so the byte goes through uint8_t first: 0xff then gives 255, where a
    // direct cast to unsigned could give 4294967295.
    for (char c : nonce) je["nonce"].push_back(static_cast<unsigned>(static_cast<uint8_t>(c)));
    if (!e.content_digest.empty()) {
      std::string hex;
      for (int i = 0; i < 31; ++i) hex += "01";
      je["content_digest"] = hex + "fe";
    }
    j["clips"][e.clip_id] = je;
    j["tombstones"]["t\n"] = INT64_MIN;
    // The INT64_MIN tombstone is still in this text, because serializing alone expires nothing.
    // With one clip and one tombstone, the order of entries in the maps cannot matter.
    EXPECT_EQ(serialize_vault_index(idx), json::pretty(j));
  }
}

TEST_F(VaultTest, DefaultMeshFallsBackToLegacyNames) {
  fs::create_directories(root / "vault");
  // The old-style files have to exist before the mesh is opened, because the choice of names rests
  // on what is found on disk then.
  write_raw(root / "vault" / "index.json", "{\"clips\":{}}");
  write_raw(root / "vault" / "vault.key", std::string(32, 'k'));
  VaultPaths p = open_mesh("default");
  EXPECT_EQ(p.index_path, root / "vault" / "index.json");
  EXPECT_EQ(p.key_path, root / "vault" / "vault.key");
  write_raw(root / "vault" / "index-default.json", "{\"clips\":{}}");
  EXPECT_EQ(open_mesh("default").index_path, root / "vault" / "index-default.json");
  // Any spelling of the default mesh is the default mesh.
  EXPECT_EQ(open_mesh("Default").index_path, root / "vault" / "index-default.json");
}

TEST_F(VaultTest, SizeCapIsExact) {
  VaultPaths p = open_mesh("m");
  std::string body = "{\"clips\":{}}";
  // Trailing spaces are legal JSON, so size alone decides: the body is 12 bytes and the padding
  // brings the file to exactly the cap, and further down to one byte over it.
  write_raw(p.index_path, body + std::string(MAX_VAULT_INDEX_BYTES - body.size(), ' '));
  EXPECT_TRUE(load_vault_index(p).ok());
  write_raw(p.index_path, body + std::string(MAX_VAULT_INDEX_BYTES + 1 - body.size(), ' '));
  auto r = load_vault_index(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Vault index file " + p.index_path.native() +
                                   " exceeds maximum allowed size (134217729 bytes > 134217728 bytes)");
}

TEST_F(VaultTest, TombstonesExpireAtExactlyFourteenDays) {
  VaultPaths p = open_mesh("m");
  const int64_t now = 5'000'000'000;
  ScopedTestClock clock([&] { return now; });
  VaultIndex idx;
  // An age equal to the retention time is expired; one millisecond less is not. A stamp ahead of
  // the clock is kept. For INT64_MIN, now minus the stamp does not fit in int64_t, so a plain
  // subtraction could not give its age, yet it has to go.
  idx.tombstones = {{"old", now - TOMBSTONE_RETENTION_MS},
                    {"young", now - TOMBSTONE_RETENTION_MS + 1},
                    {"future", now + 10},
                    {"ancient", INT64_MIN}};
  ASSERT_TRUE(save_vault_index(p, idx).ok());
  EXPECT_EQ(idx.tombstones.size(), 4u);  // the caller's copy is untouched
  auto back = load_vault_index(p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->tombstones, (std::unordered_map<std::string, int64_t>{{"young", now - TOMBSTONE_RETENTION_MS + 1},
                                                                        {"future", now + 10}}));
}

TEST_F(VaultTest, NewestFirstBreaksTiesByGreaterId) {
  VaultPaths p = open_mesh("m");
  VaultIndex idx;
  // Time decides first, so b at 4 comes last though its id is the greatest. At the tie on 5, abc
  // beats ab because a string sorts above its own prefix.
  for (auto [id, ts] : std::vector<std::pair<std::string, int64_t>>{{"ab", 5}, {"abc", 5}, {"b", 4}, {"a", 9}})
    insert_vault_clip(idx, entry(id, ts));
  ASSERT_TRUE(save_vault_index(p, idx).ok());
  auto list = list_vault_clips_newest_first(p);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (auto& e : *list) ids.push_back(e.clip_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "abc", "ab", "b"}));
}

TEST_F(VaultTest, CacheNoticesAFileReplacedWithSameSizeAndTime) {
  VaultPaths p = open_mesh("m");
  VaultIndex one;
  insert_vault_clip(one, entry("aaaa", 1));
  ASSERT_TRUE(save_vault_index(p, one).ok());
  ASSERT_TRUE(load_vault_index(p).ok());
  struct stat before;
  ::stat(p.index_path.c_str(), &before);
  VaultIndex two;
  insert_vault_clip(two, entry("bbbb", 1));
  // The replacement is built while the old index still exists, so the two cannot share an inode
  // number. Equally long ids keep the size equal, and the copied time survives the rename; a check
  // of size and time alone would miss the change.
  fs::path other = root / "other.json";
  write_raw(other, serialize_vault_index(two));
  struct timespec times[2] = {before.st_mtim, before.st_mtim};
  ::utimensat(AT_FDCWD, other.c_str(), times, 0);
  fs::rename(other, p.index_path);
  auto back = load_vault_index(p);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->clips.count("bbbb"));
}

TEST_F(VaultTest, AnUnreadableIndexIsKeptBeforeItIsReplaced) {
  VaultPaths p = open_mesh("m");
  write_raw(p.index_path, "{\"clips\": {\"broken\"");
  auto idx = load_vault_index(p);
  ASSERT_TRUE(idx.ok());
  EXPECT_TRUE(idx->clips.empty());
  EXPECT_EQ(read_all(p.index_path), "{\"clips\": {\"broken\"");  // loading alone writes nothing
  ::testing::internal::CaptureStderr();
  // The save, not the load, sets the damaged bytes aside in a file of their own and warns on
  // stderr; it then succeeds as usual.
  ASSERT_TRUE(save_vault_index(p, *idx).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("⚠️  ", 0), 0u) << err;
  int kept = 0;
  for (auto& e : fs::directory_iterator(p.base_dir))
    if (e.path().filename().native().rfind("index-m.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(read_all(e.path()), "{\"clips\": {\"broken\"");
    }
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace qf::vault
