/*
 * Commits clips with chosen types, origins and payloads to a scratch vault and checks which text
 * extract_clip_text finds in them. A clip is sealed and committed first, then read back as the
 * vault's own entry, and that entry goes to the extraction. Several tests damage the key file or
 * delete a blob in between, so the order of steps decides what the extraction can still open.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/vault/bundle.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "core/vault/text_extract.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::VaultTest;
using testing::write_raw;
using Text = std::optional<std::string>;

class ExtractTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    p = open_mesh("m");
    // Sealing uses this copy, so overwriting the key file later changes what the extraction can
    // open, not how a clip is sealed.
    key = *load_or_create_vault_key(p);
  }
  StoredClipEntry put(std::vector<std::string> mimes, std::string_view payload, std::string origin = "peer-z",
                      uint64_t size = 0) {
    ClipMetadata m;
    // The counter moves here, before the timestamp reads it: the first clip is c1 at time 1, the
    // second c2 at time 2.
    m.clip_id = std::string("c").append(std::to_string(++n));
    m.origin_node_id = std::move(origin);
    m.timestamp_ms = n;
    m.mime_types = std::move(mimes);
    // A nonzero size overrides the real length, so a short placeholder can declare a 500-byte
    // clip.
    m.payload_size_bytes = size ? size : payload.size();
    m.nonce = generate_aead_nonce();
    // A placeholder goes as peers send one: under its own key.
    auto sealed = payload == kRemotePlaceholderMagic && is_placeholder_size(24, m.payload_size_bytes)
                      ? seal_remote_placeholder(key, m.nonce)
                      : encrypt_chacha20_poly1305(key, payload, m.nonce);
    EXPECT_TRUE(commit_clip_to_vault(p, m, *sealed).ok());
    return **find_vault_clip(p, m.clip_id);
  }
  Text text(const StoredClipEntry& e) {
    auto r = extract_clip_text(p, e);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // A failure becomes a string unlike nullopt, so an error cannot pass for "no text".
    return r.ok() ? *r : Text("<error>");
  }
  VaultPaths p;
  Key32 key;
  int n = 0;
};

TEST_F(ExtractTest, ByMainType) {
  EXPECT_EQ(text(put({"text/html", "x-qf-plain-b64:"}, "<b>x</b>")), Text("<b>x</b>"));
  EXPECT_EQ(text(put({"text/plain;charset=utf-8"}, " spaced \n")), Text(" spaced \n"));
  EXPECT_EQ(text(put({}, "bare")), Text("bare"));
  EXPECT_EQ(text(put({"text/uri-list"}, "file:///a\n")), Text("file:///a\n"));
  // The bytes ff fe are not valid UTF-8, and the result is no text, not an error.
  EXPECT_EQ(text(put({"text/plain"}, "\xff\xfe")), std::nullopt);
  EXPECT_EQ(text(put({"text"}, "short type")), std::nullopt);
  // An image is never opened: a damaged key would otherwise be an error.
  StoredClipEntry img = put({"image/png"}, "not really");
  write_raw(p.key_path, "damaged");
  EXPECT_EQ(text(img), std::nullopt);
}

TEST_F(ExtractTest, CompanionMarkerStandsInForAPayloadNotHere) {
  std::string hello = "x-qf-plain-b64:" + base64_encode("hello");
  StoredClipEntry ph = put({"text/plain", hello}, "QFREMOT1", "peer-z", 500);
  write_raw(p.key_path, "damaged");  // the placeholder is known by its size, never opened
  EXPECT_EQ(text(ph), Text("hello"));
  testing::write_raw(p.key_path, std::string(key.view()));
  // With the key restored and no marker to fall back on, the result is empty and the placeholder's
  // own bytes do not leak out as text.
  EXPECT_EQ(text(put({"text/plain"}, "QFREMOT1", "peer-z", 500)), std::nullopt);
  EXPECT_EQ(text(put({"application/x-quillfern-files", hello}, "QFREMOT1", "peer-z", 500)), Text("hello"));
  // A blank marker is passed over for the next one, but in the case below a marker that is not
  // base64 ends the search, although a good one follows.
  EXPECT_EQ(text(put({"text/plain", "x-qf-plain-b64:  ", hello}, "QFREMOT1", "peer-z", 500)), Text("hello"));
  EXPECT_EQ(text(put({"text/plain", "x-qf-plain-b64:***", hello}, "QFREMOT1", "peer-z", 500)), std::nullopt);
  StoredClipEntry gone = put({"text/plain", hello}, "payload");
  fs::remove(p.blobs_dir / (gone.clip_id + ".bin"));
  EXPECT_EQ(text(gone), Text("hello"));
  StoredClipEntry foreign = put({"text/plain", hello}, "payload");
  write_raw(p.key_path, std::string(32, 'K'));  // a new key; the old one is in no keyring
  EXPECT_EQ(text(foreign), Text("hello"));
}

TEST_F(ExtractTest, FileClips) {
  write_raw(root / "doc.txt", "D");
  // The path names a real file under root, and the next clip carries this device's origin id, so
  // the path itself is the text.
  std::string manifest = "QFMETA1\n1\n1\tdoc.txt\t" + (root / "doc.txt").native() + "\n";
  std::string mine = local_origin_id(p);
  EXPECT_EQ(text(put({"application/x-quillfern-files"}, manifest, mine)), Text((root / "doc.txt").native()));
  // Paths in another device's manifest are not files of this device.
  EXPECT_EQ(text(put({"application/x-quillfern-files", "x-qf-files:doc.txt (1 file)"}, manifest, "peer-z")),
            Text("[ Files: doc.txt (1 file) ]"));
  StoredClipEntry bundle = put({"application/x-quillfern-files"}, encode_file_bundle({{"a/b.txt", "B"}, {"c", "C"}}));
  auto got = text(bundle);
  ASSERT_TRUE(got);
  auto dir = root / "run" / "files" / bundle.clip_id;
  // Only top-level names are listed: a/b.txt and c give the two lines a and c, under a directory
  // named after the clip.
  EXPECT_EQ(*got, (dir / "a").native() + "\n" + (dir / "c").native());
  EXPECT_EQ(testing::read_all(dir / "a" / "b.txt"), "B");
  EXPECT_EQ(text(put({"application/x-quillfern-files"}, "QFFILES1broken")), Text("[ Files ]"));
}

}  // namespace
}  // namespace qf::vault
