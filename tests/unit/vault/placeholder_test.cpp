#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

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

class PullTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    p = open_mesh("m");
    key = *load_or_create_vault_key(p);
  }
  // A clip whose payload (500 bytes) is still on a peer.
  ClipMetadata commit_placeholder(const std::string& id) {
    ClipMetadata m;
    m.clip_id = id;
    m.origin_node_id = "peer";
    m.timestamp_ms = 100;
    m.mime_types = {"text/plain"};
    m.payload_size_bytes = 500;
    m.nonce = generate_aead_nonce();
    EXPECT_TRUE(commit_clip_to_vault(p, m, *seal_remote_placeholder(key, m.nonce)).ok());
    return m;
  }
  VaultPaths p;
  Key32 key;
};

// A placeholder stands for a clip whose blob is sealed under the mesh key
// and the nonce the placeholder carries. Under that same pair, the two
// ciphertexts XOR to the two plaintexts XORed (the keystream falls out) and
// both tags are made with one Poly1305 key, which then falls out too.
TEST_F(PullTest, APlaceholderSharesNoKeyAndNonceWithItsBlob) {
  const std::string payload = "\x89PNG\r\n\x1a\n" + std::string(70000, 'p');
  auto stored = store_clip_in_vault(p, payload, "image/png", false, std::nullopt, {});
  ASSERT_TRUE(stored.ok());
  const std::string nonce = stored->nonce;
  const std::string blob = read_all(p.blobs_dir / (stored->clip_id + ".bin"));
  const std::string placeholder = *seal_remote_placeholder(key, nonce);
  ASSERT_EQ(placeholder.size(), kPlaceholderSealedBytes);

  std::string ct_xor, pt_xor;
  for (size_t i = 0; i < 8; ++i) {
    ct_xor += static_cast<char>(placeholder[i] ^ blob[i]);
    pt_xor += static_cast<char>(kRemotePlaceholderMagic[i] ^ payload[i]);
  }
  EXPECT_NE(ct_xor, pt_xor);
  EXPECT_FALSE(decrypt_chacha20_poly1305(key, placeholder, nonce).ok());
  EXPECT_FALSE(opens_as_remote_placeholder(key, *encrypt_chacha20_poly1305(key, "QFREMOT1", nonce), nonce));

  // Its key: libsodium's KDF of the mesh key, subkey id 1, context
  // "QFREMOT1" (BLAKE2b-256 keyed by the mesh key, salt and personal padded
  // with zeros): what docs/vault.md gives other implementations.
  unsigned char salt[16] = {1}, personal[16] = {'Q', 'F', 'R', 'E', 'M', 'O', 'T', '1'}, want[32];
  crypto_generichash_blake2b_salt_personal(want, sizeof want, nullptr, 0, key.data(), 32, salt, personal);
  EXPECT_EQ(derive_placeholder_key(key).view(), std::string_view(reinterpret_cast<const char*>(want), 32));
  EXPECT_EQ(as_view(*decrypt_chacha20_poly1305(derive_placeholder_key(key), placeholder, nonce)), "QFREMOT1");
  EXPECT_TRUE(opens_as_remote_placeholder(key, placeholder, nonce));
  // Every holder of the clip makes the same bytes for it.
  EXPECT_EQ(*seal_remote_placeholder(key, nonce), placeholder);
}

// Peers of this build send placeholders only in their own key; the form
// earlier builds sent (under the mesh key) is refused from a peer, but a
// vault that stored it then still opens it.
TEST_F(PullTest, TheEarlierFormOpensWhereItIsStoredOnly) {
  ClipMetadata m = commit_placeholder("stored-early");
  const std::string early = *encrypt_chacha20_poly1305(key, "QFREMOT1", m.nonce);
  testing::write_raw(p.blobs_dir / "stored-early.bin", early);
  EXPECT_EQ(as_view(**decrypt_clip_blob(p, **find_vault_clip(p, "stored-early"))), "QFREMOT1");

  ClipMetadata sent = m;
  sent.clip_id = "sent-early";
  auto refused = commit_clip_to_vault(p, sent, early);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_peer_clip_refusal(refused.error()));
  EXPECT_EQ(refused.error().message, "Clip sent-early is not a valid remote placeholder; not stored");
  EXPECT_FALSE(find_vault_clip(p, "sent-early")->has_value());
  // Its payload replaces it as it replaces this build's form.
  const std::string pulled = *encrypt_chacha20_poly1305(key, std::string(500, 'e'), m.nonce);
  ASSERT_TRUE(store_pulled_payload(p, "stored-early", pulled).ok());
  EXPECT_EQ(as_view(**decrypt_clip_blob(p, **find_vault_clip(p, "stored-early"))), std::string(500, 'e'));
}

// A payload received into a file is sealed into the vault a piece at a
// time (1 MiB pieces, 64-byte cipher blocks): the blob must be exactly the
// whole payload sealed under the nonce the index now holds, at every size
// around those boundaries, and a file shorter than said leaves the clip as
// it was.
TEST_F(PullTest, APayloadReceivedIntoAFileIsSealedAsIfWhole) {
  ClipMetadata m = commit_placeholder("clip-f");
  const fs::path blob = p.blobs_dir / "clip-f.bin";
  const fs::path received = root / "received";
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, (size_t{1} << 20) - 1, size_t{1} << 20,
                      (size_t{1} << 20) + 1, (size_t{2} << 20) + 17}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    randombytes_buf(payload.data(), payload.size());
    testing::write_raw(received, payload);
    int fd = ::open(received.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto stored = store_pulled_file(p, "clip-f", fd, size);
    ::close(fd);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    const StoredClipEntry entry = **find_vault_clip(p, "clip-f");
    EXPECT_NE(entry.nonce, m.nonce);
    EXPECT_EQ(read_all(blob), *encrypt_chacha20_poly1305(key, payload, entry.nonce));
    EXPECT_EQ(as_view(**decrypt_clip_blob(p, entry)), payload);
    m.nonce = entry.nonce;
  }
  const std::string before = read_all(blob);
  testing::write_raw(received, "short");
  int fd = ::open(received.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(store_pulled_file(p, "clip-f", fd, 6).ok());
  ::close(fd);
  EXPECT_EQ(read_all(blob), before);
  EXPECT_EQ((*find_vault_clip(p, "clip-f"))->nonce, m.nonce);
  for (auto& e : fs::directory_iterator(p.blobs_dir))
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos);
}

// The same payload sealed while it arrives, in pieces of any length (a
// transfer's ranges, cut anywhere against the writer's own pieces and the
// cipher's blocks): the blob is the whole payload sealed under the nonce the
// index takes at the commit. A writer dropped uncommitted leaves the clip as
// it was and no temporary.
TEST_F(PullTest, APayloadSealedAsItArrivesIsSealedAsIfWhole) {
  ClipMetadata m = commit_placeholder("clip-w");
  const fs::path blob = p.blobs_dir / "clip-w.bin";
  std::string payload((size_t{1} << 20) + 333, '\0');
  randombytes_buf(payload.data(), payload.size());
  for (size_t cut : {size_t{1966080}, size_t{65}, size_t{262144}, size_t{300001}}) {
    SCOPED_TRACE(cut);
    auto writer = PulledBlobWriter::begin(p, "clip-w");
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    for (size_t at = 0; at < payload.size(); at += cut)
      ASSERT_TRUE((*writer)->add(std::string_view(payload).substr(at, cut)).ok());
    EXPECT_EQ((*writer)->size(), payload.size());
    ASSERT_TRUE((*writer)->commit().ok());
    const StoredClipEntry entry = **find_vault_clip(p, "clip-w");
    EXPECT_NE(entry.nonce, m.nonce);
    EXPECT_EQ(read_all(blob), *encrypt_chacha20_poly1305(key, payload, entry.nonce));
    EXPECT_EQ(as_view(**decrypt_clip_blob(p, entry)), payload);
    m.nonce = entry.nonce;
  }
  const std::string before = read_all(blob);
  {
    auto dropped = PulledBlobWriter::begin(p, "clip-w");
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE((*dropped)->add("half of it").ok());
  }
  EXPECT_EQ(read_all(blob), before);
  EXPECT_EQ((*find_vault_clip(p, "clip-w"))->nonce, m.nonce);
  for (auto& e : fs::directory_iterator(p.blobs_dir))
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos);
  EXPECT_FALSE(PulledBlobWriter::begin(p, "no-such-clip").ok());

  // A key rotated while the payload arrived: the commit refuses what was
  // sealed under the key before (the rotation resealed every blob the
  // index names, and this one was not yet among them).
  auto before_rotation = PulledBlobWriter::begin(p, "clip-w");
  ASSERT_TRUE(before_rotation.ok());
  ASSERT_TRUE((*before_rotation)->add(payload).ok());
  Key32 next;
  next.bytes.fill(9);
  ASSERT_TRUE(rotate_vault_key(p, next).ok());
  evict_cached_vault_key(p.key_path);
  const std::string resealed = read_all(blob);
  const std::string nonce = (*find_vault_clip(p, "clip-w"))->nonce;
  EXPECT_FALSE((*before_rotation)->commit().ok());
  EXPECT_EQ(read_all(blob), resealed);
  EXPECT_EQ((*find_vault_clip(p, "clip-w"))->nonce, nonce);
  for (auto& e : fs::directory_iterator(p.blobs_dir))
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos);
}

TEST_F(PullTest, EnvelopeSizes) {
  auto empty = seal_pull_envelope(p, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 36u);
  EXPECT_EQ(empty->substr(0, 8), "QFPULL01");
  auto opened = open_pull_envelope(p, *empty);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
  EXPECT_EQ(open_pull_envelope(p, empty->substr(0, 35)).error().message, "Invalid QFPULL01 envelope header");
  std::string other = *empty;
  other[7] = '2';
  EXPECT_EQ(open_pull_envelope(p, other).error().message, "Invalid QFPULL01 envelope header");
  auto full = seal_pull_envelope(p, "payload");
  EXPECT_EQ(as_view(*open_pull_envelope(p, *full)), "payload");
}

TEST_F(PullTest, PlaceholderIsReplacedByItsPayload) {
  ClipMetadata m = commit_placeholder("clip-a");
  fs::path blob = p.blobs_dir / "clip-a.bin";
  EXPECT_EQ(read_all(blob).size(), 24u);
  EXPECT_EQ(as_view(**decrypt_clip_blob(p, **find_vault_clip(p, "clip-a"))), "QFREMOT1");
  std::string envelope = *seal_pull_envelope(p, std::string(500, 'z'));
  auto r = store_pulled_payload(p, "clip-a", envelope);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(as_view(*r), std::string(500, 'z'));
  EXPECT_EQ(read_all(blob), envelope.substr(20));
  EXPECT_EQ((*find_vault_clip(p, "clip-a"))->nonce, envelope.substr(8, 12));
  for (auto& e : fs::directory_iterator(p.blobs_dir))
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos);
}

TEST_F(PullTest, RawSealedBytesUseTheEntryNonce) {
  ClipMetadata m = commit_placeholder("clip-b");
  // 20 bytes that begin with the magic are raw sealed bytes, not an envelope.
  std::string raw = *encrypt_chacha20_poly1305(key, "QFPU", m.nonce);
  ASSERT_EQ(raw.size(), 20u);
  auto magic_like = store_pulled_payload(p, "clip-b", std::string("QFPULL01") + std::string(12, 'x'));
  EXPECT_FALSE(magic_like.ok());
  auto r = store_pulled_payload(p, "clip-b", *encrypt_chacha20_poly1305(key, "the payload", m.nonce));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_view(*r), "the payload");
  EXPECT_EQ(store_pulled_payload(p, "nope", raw).error().message, "Clip nope not found in local vault");
}

TEST_F(PullTest, AFailedPullLeavesBlobAndNonceTogether) {
  ClipMetadata m = commit_placeholder("clip-c");
  std::string before = read_all(p.blobs_dir / "clip-c.bin");
  Key32 stranger;
  stranger.bytes.fill(1);
  std::string nonce = generate_aead_nonce();
  std::string foreign = "QFPULL01" + nonce + *encrypt_chacha20_poly1305(stranger, "x", nonce);
  EXPECT_FALSE(store_pulled_payload(p, "clip-c", foreign).ok());
  // The index cannot be saved (a file size limit lets the small blob through
  // but not the index): the old blob keeps its nonce.
  std::string good = *seal_pull_envelope(p, "payload");
  ASSERT_LT(good.size(), 100u);
  ASSERT_GT(fs::file_size(p.index_path), 200u);
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {100, old_limit.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = store_pulled_payload(p, "clip-c", good);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(read_all(p.blobs_dir / "clip-c.bin"), before);
  EXPECT_EQ((*find_vault_clip(p, "clip-c"))->nonce, m.nonce);
  EXPECT_EQ(as_view(**decrypt_clip_blob(p, **find_vault_clip(p, "clip-c"))), "QFREMOT1");
  for (auto& e : fs::directory_iterator(p.blobs_dir))
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos);
}

// A peer that has not rotated yet seals under the previous key, which the
// keyring holds: its envelopes open and its payload is stored (and read back).
// A peer's bytes under a key the mesh rotated away (whoever was revoked knows
// it) are refused; the placeholder stays as it was.
TEST_F(PullTest, PayloadsSealedUnderThePreviousKeyAreRefused) {
  commit_placeholder("clip-d");
  const std::string range = *seal_pull_envelope(p, "a range sealed before the rotation");
  const std::string whole = *seal_pull_envelope(p, "a payload sealed before the rotation");
  Key32 next;
  next.bytes.fill(7);
  ASSERT_TRUE(rotate_vault_key(p, next).ok());
  evict_cached_vault_key(p.key_path);
  ASSERT_TRUE(load_or_create_vault_key(p)->equals(next));
  EXPECT_FALSE(open_pull_envelope(p, range).ok());
  EXPECT_FALSE(store_pulled_payload(p, "clip-d", whole).ok());
  EXPECT_EQ(as_view(**decrypt_clip_blob(p, **find_vault_clip(p, "clip-d"))), "QFREMOT1");
  // Sealed under the current key, it is taken.
  ASSERT_TRUE(store_pulled_payload(p, "clip-d", *seal_pull_envelope(p, "after the rotation")).ok());
  EXPECT_EQ(as_view(**decrypt_clip_blob(p, **find_vault_clip(p, "clip-d"))), "after the rotation");
}

TEST_F(PullTest, ExactIdsWinOverListPositions) {
  commit_placeholder("2");
  commit_placeholder("zzz");  // same time, greater ids: listed first
  commit_placeholder("yyy");
  // List position 2 is "yyy"; the clip named "2" must get the payload.
  ASSERT_EQ((*list_vault_clips_newest_first(p))[1].clip_id, "yyy");
  ASSERT_TRUE(store_pulled_payload(p, "2", *seal_pull_envelope(p, "for two")).ok());
  EXPECT_EQ(as_view(**decrypt_clip_blob(p, **find_vault_clip(p, "2"))), "for two");
  EXPECT_EQ(as_view(**decrypt_clip_blob(p, **find_vault_clip(p, "zzz"))), "QFREMOT1");
}

}  // namespace
}  // namespace qf::vault
