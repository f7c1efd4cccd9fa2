// New clipboard content against the newest clips of a real vault.

#include <gtest/gtest.h>

#include "desktop/clipboard/duplicates.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"
#include "tool_helpers.hpp"

namespace qf {
namespace {

using namespace qf::testing;

// A PNG header of the given size (enough for the dimension sniffer).
std::string png_header(uint32_t w, uint32_t h) {
  // The explicit length is needed because the literal holds NUL bytes: built from the bare
  // literal, the string would end after the 8 signature bytes. The 16 are 8 of signature, 4 of
  // chunk length and 4 of chunk name.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width comes before height, each with its high byte first: 5 becomes 00 00 00 05.
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  s += std::string("\x08\x02\0\0\0", 5);
  return s;
}

// Each test gets a new fixture object and so its own vault, which means "newest" counts only clips
// the test stored itself.
class Duplicates : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLFERN_CONFIG_DIR", (tmp_.path() / "config").c_str(), 1);
    auto p = vault::prepare_vault_paths_at(tmp_.path() / "vault", "default");
    ASSERT_TRUE(p.ok()) << p.error().message;
    paths_ = *p;
  }
  void store(const std::string& payload, const std::string& mime) {
    auto r = vault::store_clip_in_vault(paths_, payload, mime, false, std::nullopt, {});
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  TempDir tmp_;
  vault::VaultPaths paths_;
};

TEST_F(Duplicates, SameBytesAsTheNewestClip) {
  EXPECT_FALSE(find_recent_duplicate_clip(paths_, "anything", "text/plain"));  // empty vault
  store("payload", "application/octet-stream");
  EXPECT_TRUE(find_recent_duplicate_clip(paths_, "payload", "application/octet-stream"));
  // Equal bytes are not enough: under another type the same payload counts as new.
  EXPECT_FALSE(find_recent_duplicate_clip(paths_, "payload", "application/pdf"));
}

TEST_F(Duplicates, PngMatchingTheNewestJpegsDimensions) {
  auto jpeg = make_jpeg(5, 3);
  ASSERT_TRUE(jpeg);
  store(*jpeg, "image/jpeg");
  EXPECT_TRUE(find_recent_duplicate_clip(paths_, png_header(5, 3), "image/png"));
  // Only the height differs, 4 against 3, so both dimensions have to match.
  EXPECT_FALSE(find_recent_duplicate_clip(paths_, png_header(5, 4), "image/png"));
  store("one", "text/plain");
  EXPECT_TRUE(find_recent_duplicate_clip(paths_, png_header(5, 3), "image/png"));  // second newest
  store("two", "text/plain");
  EXPECT_FALSE(find_recent_duplicate_clip(paths_, png_header(5, 3), "image/png"));  // third newest
}

TEST_F(Duplicates, TextOnlyNewestUnlessTagged) {
  store("[note]: shared text", "text/plain");
  store("  plain words ", "text/plain");
  EXPECT_TRUE(find_recent_duplicate_clip(paths_, "plain words", "text/plain"));
  // The tagged clip is already second newest, yet it still matches, with its tag and the query's
  // leading space left out of the comparison.
  EXPECT_TRUE(find_recent_duplicate_clip(paths_, " shared text", "text/plain"));
  store("third", "text/plain");
  // One newer clip is enough to rule out untagged text, whereas the JPEG above still matched from
  // second place.
  EXPECT_FALSE(find_recent_duplicate_clip(paths_, "plain words", "text/plain"));
}

}  // namespace
}  // namespace qf
