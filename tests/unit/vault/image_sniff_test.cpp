/*
 * Builds minimal image headers byte by byte and checks the size sniff_image_dimensions reads from
 * them, or that it gives none. Helpers built on be and le write the fields up to the dimensions
 * and some zero padding, without pixel data. One table pairs each string with its expected result.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/vault/image_sniff.hpp"

namespace qf::vault {
namespace {

std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The height ends at byte 24, so the case cut to 23 bytes lacks its last byte and must give no
// size.
std::string png(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13, 4) + "IHDR" + be(w, 4) + be(h, 4) + std::string(5, '\0');
}
std::string bmp(int32_t w, int32_t h) {
  return "BM" + std::string(16, '\0') + le(static_cast<uint32_t>(w), 4) + le(static_cast<uint32_t>(h), 4) +
         std::string(4, '\0');
}
std::string jpeg(std::string segments) { return std::string("\xff\xd8", 2) + segments + std::string(4, '\0'); }
// Height goes before width. The result is 20 bytes long, the number the APP1 fixture adds to its
// own length field.
std::string sof(uint8_t marker, uint16_t h, uint16_t w) {
  return std::string("\xff", 1) + static_cast<char>(marker) + be(17, 2) + "\x08" + be(h, 2) + be(w, 2) +
         std::string(11, '\0');
}
std::string tiff_le(std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string s = std::string("II\x2a\0", 4) + le(8, 4) + le(entries.size(), 2);
  for (auto [tag, type, value] : entries) s += le(tag, 2) + le(type, 2) + le(1, 4) + le(value, 4);
  return s;
}
// ispe_at must be at least 24, the size of the ftyp box, or resize would cut into it.
std::string heif(const std::string& brand, size_t ispe_at, uint32_t w, uint32_t h) {
  std::string s = be(24, 4) + "ftyp" + brand + std::string(12, '\0');
  s.resize(ispe_at, '\0');
  return s + "ispe" + be(0, 4) + be(w, 4) + be(h, 4);
}

using D = std::optional<ImageDimensions>;
D dims(uint32_t w, uint32_t h) { return ImageDimensions{w, h}; }

TEST(ImageSniff, OneFixturePerFormat) {
  // The two top bits set by 0xC000 are not part of the width and must be masked off to get 640.
  std::string webp_lossy = "RIFF" + le(0, 4) + "WEBP" + "VP8 " + std::string(10, '\0') + le(0xC000 | 640, 2) +
                           le(480, 2);
  std::string webp_lossless = "RIFF" + le(0, 4) + "WEBP" + "VP8L" + std::string(15, '\0');
  std::string webp_ext = "RIFF" + le(0, 4) + "WEBP" + "VP8X" + std::string(8, '\0') + le(799, 3) + le(599, 3);
  std::string thumb = std::string("\xff\xe1", 2) + be(2 + 20, 2) + sof(0xc0, 10, 10);  // a thumbnail inside APP1
  // The tag is 28 characters, as many as substr drops, so the two bytes of the last character fall
  // on either side of offset 4096.
  std::string svg_unicode(4095, ' ');
  svg_unicode = "<svg width=\"10\" height=\"10\">" + svg_unicode.substr(28) + "\xc3\xa9";
  // A zero PNG side gives no size, but a zero icon byte means 256. An SVG width in percent falls
  // back to the viewBox.
  const std::vector<std::pair<std::string, D>> cases = {
      {"", std::nullopt},
      {"\x89PN", std::nullopt},
      {png(640, 480), dims(640, 480)},
      {png(0, 480), std::nullopt},
      {png(640, 480).substr(0, 23), std::nullopt},
      {"GIF89a" + le(12, 2) + le(34, 2), dims(12, 34)},
      {bmp(640, 480), dims(640, 480)},
      {bmp(640, -480), dims(640, 480)},
      {webp_lossy, dims(640, 480)},
      {webp_lossless, dims(1, 1)},
      {webp_ext, dims(800, 600)},
      {jpeg(sof(0xc0, 480, 640)), dims(640, 480)},
      {jpeg(thumb + sof(0xc0, 480, 640)), dims(640, 480)},
      {jpeg(std::string("\xff\xe0\x00\x01", 4) + sof(0xc0, 480, 640)), std::nullopt},
      {jpeg(sof(0xc2, 0, 640)), std::nullopt},
      {std::string("\0\0\1\0\1\0\0\0", 8), dims(256, 256)},
      {tiff_le({{256, 3, 300}, {257, 4, 200}}), dims(300, 200)},
      {[] {
         // Width and height come after 128 filler entries, and expecting no size pins a limit on
         // how many are read.
         std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> e(128, {1, 3, 0});
         e.push_back({256, 3, 5});
         e.push_back({257, 3, 5});
         return tiff_le(e);
       }(),
       std::nullopt},
      {heif("avif", 100, 1920, 1080), dims(1920, 1080)},
      {heif("heic", 100, 1920, 1080), std::nullopt},
      {heif("mif1", 5000, 1920, 1080), std::nullopt},
      {heif("avif", 100, 70000, 10), std::nullopt},
      {"<svg width=\"100px\" height=\"50.5\">", dims(100, 51)},
      {"<SVG Width='100%' height='10' viewBox=\"0 0 24 24\">", dims(24, 24)},
      {"<svg viewBox='0 0 24 24'>", dims(24, 24)},
      {"<svg viewBox=\"0,0,0.5,10\">", std::nullopt},
      {"<svg stroke-width=\"3\" width=\"7\" height=\"8\">", dims(7, 8)},
      {"<svg stroke-width=\"3\" height=\"8\">", std::nullopt},
      {svg_unicode, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(sniff_image_dimensions(cases[i].first), cases[i].second) << "case " << i;
}

}  // namespace
}  // namespace qf::vault
