/*
 * Checks the one-line text that render_clip_preview gives for a stored clip, and how
 * file_uri_to_path turns a URI line into a path. Clips are built by put(), which seals a payload
 * under the mesh's vault key, commits it with the MIME entries given and reads the entry back, so
 * previews work on real vault files. Entries beginning with x-qf- carry facts beside the payload,
 * such as plain text, dimensions or a source, and the cases vary which are present, empty or
 * malformed. The last vault test replaces a placeholder with a pulled payload and expects the text
 * to follow.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/vault/markers.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/preview.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "vault_fixture.hpp"

namespace qf::vault {
namespace {

using testing::VaultTest;

// Builds 29 bytes: the PNG signature and an IHDR chunk without its CRC or any pixel data. The
// chunk declares 13 bytes, which are the width (4), the height (4) and five zero bytes.
std::string png(uint32_t w, uint32_t h) {
  // PNG stores integers with the high byte first, so 1920 becomes 00 00 07 80 whatever the byte
  // order of the host.
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(w) + be(h) + std::string(5, '\0');
}

class PreviewTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    p = open_mesh("m");
  }
  // A clip with exactly these MIME entries and payload, no derived markers.
  StoredClipEntry put(std::vector<std::string> mimes, std::optional<std::string> payload, uint64_t size = 0) {
    ClipMetadata m;
    // The counter gives each clip its own id and also a rising timestamp.
    m.clip_id = "c" + std::to_string(++n);
    m.origin_node_id = "o";
    m.timestamp_ms = n;
    m.mime_types = std::move(mimes);
    // A nonzero size replaces the real length, so a test can announce more bytes than the blob
    // holds.
    m.payload_size_bytes = size ? size : (payload ? payload->size() : 0);
    m.nonce = generate_aead_nonce();
    Key32 key = *load_or_create_vault_key(p);
    std::string sealed = *encrypt_chacha20_poly1305(key, payload.value_or(""), m.nonce);
    // Markers are completed only for text and images; callers of this helper
    // give them explicitly where it matters.
    EXPECT_TRUE(commit_clip_to_vault(p, m, sealed).ok());
    // The commit needs some sealed bytes, so an absent payload is sealed as an empty string and
    // its blob removed afterwards. What stays is an index entry without a blob.
    if (!payload) fs::remove(p.blobs_dir / (m.clip_id + ".bin"));
    return **find_vault_clip(p, m.clip_id);
  }
  std::string preview(const StoredClipEntry& e, size_t limit = 200) { return render_clip_preview(p, e, limit); }
  VaultPaths p;
  int n = 0;
};

TEST_F(PreviewTest, TextAndLimits) {
  StoredClipEntry hello = put({"text/plain", "x-qf-plain-b64:"}, "hello world");
  EXPECT_EQ(preview(hello), "hello world");
  // The limit includes the dots: 5 leaves room for "he" and "...". Below 3 the dots still come out
  // whole, so the result can be longer than the limit.
  EXPECT_EQ(preview(hello, 5), "he...");
  EXPECT_EQ(preview(hello, 0), "...");
  EXPECT_EQ(preview(hello, 2), "...");
  // CR and LF each turn into a space, and the pair is not collapsed.
  EXPECT_EQ(preview(put({"text/plain", "x-qf-plain-b64:"}, "a\r\nb")), "a  b");
  EXPECT_EQ(preview(put({}, "no types")), "no types");
  EXPECT_EQ(preview(put({"text/plain", "x-qf-plain-b64:"}, "   ")), "[ Text ]");
  EXPECT_EQ(preview(put({"text/plain", "x-qf-plain-b64:", "x-qf-source:Editor"}, std::nullopt)), "[ Text — Editor ]");
  // Bytes that are not valid UTF-8 are not shown as text, even under a text type; the label names
  // the first MIME entry, here and in the next case an empty one.
  EXPECT_EQ(preview(put({"text/plain", "x-qf-plain-b64:"}, std::string("\xff\xfe"))), "[ Binary (text/plain) ]");
  EXPECT_EQ(preview(put({"", "x-qf-plain-b64:"}, std::string("\xff"))), "[ Binary () ]");
  EXPECT_EQ(preview(put({"text/html; charset=utf-8", "x-qf-plain-b64:"}, "<b>x</b>")), "<b>x</b>");
}

TEST_F(PreviewTest, RichText) {
  EXPECT_EQ(preview(put({"text/html"}, "<p>Hi</p><p>there</p>")), "Hi there");
  // The marker wins over the payload, and its double space is collapsed to one.
  EXPECT_EQ(preview(put({"text/html", "x-qf-plain-b64:" + base64_encode("from  marker")}, "<p>payload</p>")),
            "from marker");
  // A marker that does not decode gives the bare label; the payload is not used in its place.
  EXPECT_EQ(preview(put({"text/html", "x-qf-plain-b64:not*base64"}, "<p>payload</p>")), "[ HTML ]");
  EXPECT_EQ(preview(put({"text/rtf", "x-qf-source:Word"}, "{\\rtf1 }")), "[ RTF — Word ]");
}

TEST_F(PreviewTest, FilesAndFileLists) {
  // The action word and the comment line are not files, and a CRLF ending is accepted. Five paths
  // remain, of which two are named and 5 - 2 = 3 are counted.
  std::string five = "copy\nfile:///home/a.txt\r\n# comment\nfile:///home/b.txt\n/c\n/d\n/e%20f\n";
  EXPECT_EQ(preview(put({"x-special/gnome-copied-files"}, five)), "[ Files: a.txt, b.txt, +3 more (5 files) ]");
  EXPECT_EQ(preview(put({"text/uri-list", "x-qf-plain-b64:"}, "file:///x/a%20b")), "[ Files: a b (1 file) ]");
  EXPECT_EQ(preview(put({"text/uri-list", "x-qf-plain-b64:"}, "file:///x/a\nfile:///\n")), "[ Files: a, / (2 files) ]");
  // A folder listed with a closing slash shows its own name.
  EXPECT_EQ(preview(put({"text/uri-list"}, "file:///home/u/docs/\nfile:///tmp/x//\n")), "[ Files: docs, x (2 files) ]");
  EXPECT_EQ(preview(put({"x-special/gnome-copied-files"}, "copy\n")), "[ Binary (x-special/gnome-copied-files) ]");
  EXPECT_EQ(preview(put({"application/x-quillfern-files", "x-qf-files:a (1 file)"}, std::nullopt)),
            "[ Files: a (1 file) ]");
  // The shown name is the last component of the relative path dir/x.txt, and the location after it
  // plays no part.
  EXPECT_EQ(preview(put({"application/x-quillfern-files"}, "QFMETA1\n3\n3\tdir/x.txt\t/nowhere\n")),
            "[ Files: x.txt (1 file) ]");
  EXPECT_EQ(preview(put({"application/x-quillfern-files", "x-qf-source:Android Share Sheet"}, "junk")), "[ Files ]");
}

TEST_F(PreviewTest, ImagesAndOtherBinaries) {
  EXPECT_EQ(preview(put({"image/png", "x-qf-dims:"}, png(1920, 1080))), "[ Image (PNG 1920×1080) ]");
  // The entry announces 20 MiB while its blob holds only the 29-byte header.
  StoredClipEntry big = put({"image/png", "x-qf-dims:"}, png(1920, 1080), 20u << 20);
  // Only this copy of the entry changes; the index keeps what was committed.
  big.mime_types = {"image/png"};  // as a peer would announce it, without the marker
  EXPECT_EQ(preview(big), "[ Image (image/png) ]");
  big.mime_types.push_back("x-qf-dims:1920×1080");
  EXPECT_EQ(preview(big), "[ Image (PNG 1920×1080) ]");
  EXPECT_EQ(preview(put({"image/heic", "x-qf-dims:10×20", "x-qf-file:p.heic"}, "x")), "[ Image (HEIC 10×20): p.heic ]");
  // The format name is put in upper case beyond ASCII too: é (c3 a9) becomes É (c3 89).
  EXPECT_EQ(preview(put({"image/x-\xc3\xa9", "x-qf-dims:1×1"}, "x")), "[ Image (X-\xc3\x89 1×1) ]");
  EXPECT_EQ(preview(put({"application/pdf", "x-qf-file:report.pdf", "x-qf-source:Document Viewer"}, "%PDF")),
            "[ Binary (application/pdf): report.pdf — Document Viewer ]");
  EXPECT_EQ(preview(put({"audio/ogg"}, "x")), "[ Audio (audio/ogg) ]");
  EXPECT_EQ(preview(put({"video/mp4", "x-qf-file:v.mp4"}, "x")), "[ Video (video/mp4): v.mp4 ]");
}

TEST_F(PreviewTest, APulledPayloadGetsAFreshPreview) {
  ClipMetadata m;
  m.clip_id = "pulled";
  m.origin_node_id = "peer";
  m.timestamp_ms = 1;
  m.mime_types = {"text/plain"};
  m.payload_size_bytes = 500;
  m.nonce = generate_aead_nonce();
  Key32 key = *load_or_create_vault_key(p);
  ASSERT_TRUE(commit_clip_to_vault(p, m, *seal_remote_placeholder(key, m.nonce)).ok());
  StoredClipEntry e = **find_vault_clip(p, "pulled");
  EXPECT_EQ(preview(e), "[ Text ]");
  // The payload is sealed with the nonce of the metadata, because the entry's nonce is what opens
  // the blob.
  ASSERT_TRUE(store_pulled_payload(p, "pulled", *encrypt_chacha20_poly1305(key, std::string(500, 'w'), m.nonce)).ok());
  EXPECT_EQ(preview(**find_vault_clip(p, "pulled"), 8), "wwwww...");
  // This entry was read before the pull and still shows the new text, so the preview comes from
  // the blob at the time of the call. The default limit of 200 leaves 197 letters and the dots.
  EXPECT_EQ(preview(e), std::string(197, 'w') + "...");
}

TEST(FileUri, ToPath) {
  // An escape needs two hex digits, so %2 and %zz stay as written, while %41 is decoded even
  // without a scheme. The scheme matches in lower case only, a host is kept as part of the result,
  // and a byte that is not UTF-8 becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///home/a%20b", "/home/a b"}, {"file:///x%2", "/x%2"},       {"file:///x%zz", "/x%zz"},
      {"FILE:///x", "FILE:///x"},          {"/tmp/a%41", "/tmp/aA"},      {"  file:///t  ", "/t"},
      {"file://host/p", "host/p"},         {"/bad%ff", "/bad\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(file_uri_to_path(in), want) << in;
}

}  // namespace
}  // namespace qf::vault
