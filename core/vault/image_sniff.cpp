/*
 * Finds the pixel size of an image by handing the same bytes to one format parser after another
 * and taking the first answer. A parser checks its format's signature and a minimum length before
 * it reads fields, and gives nothing both for a foreign format and for a header it can't use, so
 * the search simply moves on. The byte readers at the top do no bounds check of their own: the
 * length tests in the parsers keep them inside the input. SVG comes last because it is searched
 * for as text rather than matched at a fixed offset.
 */
#include "core/vault/image_sniff.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/text.hpp"

namespace qf::vault {

namespace {

using Dims = std::optional<ImageDimensions>;

uint8_t b(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
uint32_t be16(std::string_view s, size_t i) { return (uint32_t(b(s, i)) << 8) | b(s, i + 1); }
uint32_t le16(std::string_view s, size_t i) { return uint32_t(b(s, i)) | (uint32_t(b(s, i + 1)) << 8); }
uint32_t be32(std::string_view s, size_t i) { return (be16(s, i) << 16) | be16(s, i + 2); }
uint32_t le32(std::string_view s, size_t i) { return le16(s, i) | (le16(s, i + 2) << 16); }
uint32_t le24(std::string_view s, size_t i) { return le16(s, i) | (uint32_t(b(s, i + 2)) << 16); }

Dims both_nonzero(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return ImageDimensions{w, h};
}

Dims png(std::string_view s) {
  if (s.size() < 24 || s.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || s.substr(12, 4) != "IHDR")
    return std::nullopt;
  return both_nonzero(be32(s, 16), be32(s, 20));
}

Dims gif(std::string_view s) {
  if (s.size() < 10 || (s.substr(0, 6) != "GIF87a" && s.substr(0, 6) != "GIF89a")) return std::nullopt;
  return both_nonzero(le16(s, 6), le16(s, 8));
}

// Both sizes are signed, and a negative height marks rows stored top-down, so the sign is dropped.
// Widening to 64 bits first gives even -2147483648 an absolute value.
Dims bmp(std::string_view s) {
  if (s.size() < 26 || s.substr(0, 2) != "BM") return std::nullopt;
  int64_t w = static_cast<int32_t>(le32(s, 18));
  int64_t h = static_cast<int32_t>(le32(s, 22));
  return both_nonzero(static_cast<uint32_t>(std::llabs(w)), static_cast<uint32_t>(std::llabs(h)));
}

Dims webp(std::string_view s) {
  if (s.size() < 30 || s.substr(0, 4) != "RIFF" || s.substr(8, 4) != "WEBP") return std::nullopt;
  std::string_view chunk = s.substr(12, 4);
  // The low 14 bits are the size; the top two bits of each field are a scaling hint and are masked
  // off.
  if (chunk == "VP8 ") return both_nonzero(le16(s, 26) & 0x3fff, le16(s, 28) & 0x3fff);
  if (chunk == "VP8L") {
    // Two 14-bit fields, each holding the size minus one, packed from the lowest bit up across
    // four bytes. Bytes 8f 01 4b 00 give 1 + 0x18f = 400 wide and 1 + (0x4b << 2) = 301 high.
    uint32_t w = 1 + (b(s, 21) | (uint32_t(b(s, 22) & 0x3f) << 8));
    uint32_t h = 1 + ((b(s, 22) >> 6) | (uint32_t(b(s, 23)) << 2) | (uint32_t(b(s, 24) & 0x0f) << 10));
    return ImageDimensions{w, h};
  }
  // Stored as size minus one in 24 bits, so zero can't occur and needs no check.
  if (chunk == "VP8X") return ImageDimensions{1 + le24(s, 24), 1 + le24(s, 27)};
  return std::nullopt;
}

Dims jpeg(std::string_view s) {
  if (s.size() < 11 || b(s, 0) != 0xff || b(s, 1) != 0xd8) return std::nullopt;
  size_t n = s.size();
  size_t p = 2;
  while (p + 8 < n) {
    if (b(s, p) != 0xff) {
      ++p;
      continue;
    }
    // A marker may be preceded by any number of 0xff fill bytes; m ends on the marker code itself.
    size_t m = p;
    while (m < n && b(s, m) == 0xff) ++m;
    if (m >= n) return std::nullopt;
    uint8_t mk = b(s, m);
    // These markers stand alone with no length field, so reading one after them would misplace the
    // walk.
    if (mk == 0xd8 || mk == 0xd9 || mk == 0x01 || (mk >= 0xd0 && mk <= 0xd7)) {
      p = m + 1;
      continue;
    }
    if (m + 3 > n) return std::nullopt;
    uint32_t len = be16(s, m + 1);
    // The length counts its own two bytes but not the marker, so less than 2 is malformed. A
    // length of 16 moves p to m + 17, the next marker.
    if (len < 2 || m + 1 + len > n) return std::nullopt;
    // The frame headers carry the size; c4, c8 and cc lie in the same range but are not frame
    // headers.
    if (mk >= 0xc0 && mk <= 0xcf && mk != 0xc4 && mk != 0xc8 && mk != 0xcc) {
      if (m + 8 > n) return std::nullopt;
      // Height is stored before width, after the length and one precision byte.
      return both_nonzero(be16(s, m + 6), be16(s, m + 4));
    }
    p = m + 1 + len;
  }
  return std::nullopt;
}

Dims ico(std::string_view s) {
  if (s.size() < 8 || s.substr(0, 4) != std::string_view("\0\0\1\0", 4) || le16(s, 4) == 0) return std::nullopt;
  uint32_t w = b(s, 6), h = b(s, 7);
  // One byte can't hold 256, so the format writes it as 0.
  return ImageDimensions{w ? w : 256, h ? h : 256};
}

Dims tiff(std::string_view s) {
  if (s.size() < 14) return std::nullopt;
  bool le;
  if (s.substr(0, 4) == std::string_view("II\x2a\0", 4))
    le = true;
  else if (s.substr(0, 4) == std::string_view("MM\0\x2a", 4))
    le = false;
  else
    return std::nullopt;
  auto u16 = [&](size_t i) { return le ? le16(s, i) : be16(s, i); };
  auto u32 = [&](size_t i) { return le ? le32(s, i) : be32(s, i); };
  // Kept in 64 bits so that an offset near 4294967295 can't wrap past the bounds checks below.
  uint64_t d = u32(4);
  if (d + 2 > s.size()) return std::nullopt;
  uint32_t count = u16(d);
  if (count == 0) return std::nullopt;
  std::optional<uint32_t> w, h;
  for (uint32_t i = 0; i < count && i < 128; ++i) {
    uint64_t at = d + 2 + 12 * uint64_t(i);
    if (at + 12 > s.size()) return std::nullopt;
    uint32_t tag = u16(at), type = u16(at + 2);
    std::optional<uint32_t> v;
    // A 16-bit value sits in the first two bytes of the four-byte value field in either byte
    // order, so both types are read from at + 8.
    if (type == 3) v = u16(at + 8);
    if (type == 4) v = u32(at + 8);
    if (tag == 256) w = v;
    if (tag == 257) h = v;
    if (w && h && *w && *h) return ImageDimensions{*w, *h};
  }
  return std::nullopt;
}

Dims heif(std::string_view s) {
  if (s.size() < 16 || s.substr(4, 4) != "ftyp") return std::nullopt;
  std::string_view brand = s.substr(8, 4);
  if (brand != "mif1" && brand != "avif" && brand != "avis") return std::nullopt;
  // Boxes are not walked: the first 4096 bytes are scanned for the type name, which caps the work.
  size_t w = std::min<size_t>(s.size(), 4096);
  for (size_t p = 0; p + 16 <= w; ++p) {
    if (s.substr(p, 4) != "ispe") continue;
    // Four bytes of version and flags lie between the box type and the width.
    uint32_t width = be32(s, p + 8), height = be32(s, p + 12);
    if (width >= 1 && width <= 65536 && height >= 1 && height <= 65536) return ImageDimensions{width, height};
  }
  return std::nullopt;
}

// The cap comes before the cast because converting a double beyond the range of uint32_t is
// undefined. Callers pass values of at least 1.
uint32_t round_limited(double v) {
  double r = std::round(v);  // halves away from zero
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

// Keeps a search for "width=" from matching the end of a longer name such as "stroke-width=".
bool attr_boundary_ok(std::string_view tag, size_t at) {
  if (at == 0) return true;
  char c = tag[at - 1];
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  bool digit = c >= '0' && c <= '9';
  return !letter && !digit && c != '-' && c != ':';
}

// A value of width or height: the leading run of digits and full stops,
// units ignored; a percentage gives no value at all.
std::optional<uint32_t> svg_attribute(std::string_view tag, const std::string& lower_tag, std::string_view name) {
  for (char quote : {'"', '\''}) {
    std::string needle = std::string(name) + "=" + quote;
    size_t from = 0;
    for (;;) {
      size_t at = lower_tag.find(needle, from);
      if (at == std::string::npos) break;
      if (!attr_boundary_ok(tag, at)) {
        from = at + 1;
        continue;
      }
      size_t vstart = at + needle.size();
      size_t vend = tag.find(quote, vstart);
      if (vend == std::string_view::npos) break;
      std::string_view value = trim(tag.substr(vstart, vend - vstart));
      if (!value.empty() && value.back() == '%') return std::nullopt;
      size_t run = 0;
      while (run < value.size() && ((value[run] >= '0' && value[run] <= '9') || value[run] == '.')) ++run;
      std::string num(value.substr(0, run));
      if (!num.empty() && num.find('.') == num.rfind('.') && num != ".") {
        char* endp = nullptr;
        double d = std::strtod(num.c_str(), &endp);
        if (endp == num.c_str() + num.size() && d >= 1) return round_limited(d);
      }
      // An unusable value ends the search for this quote style only; the other style is still
      // tried.
      break;
    }
  }
  return std::nullopt;
}

Dims svg_viewbox(std::string_view tag, const std::string& lower_tag) {
  for (char quote : {'"', '\''}) {
    std::string needle = std::string("viewbox=") + quote;
    size_t at = lower_tag.find(needle);
    if (at == std::string::npos) continue;
    size_t vstart = at + needle.size();
    size_t vend = tag.find(quote, vstart);
    if (vend == std::string_view::npos) continue;
    std::string value(tag.substr(vstart, vend - vstart));
    std::vector<double> nums;
    std::string piece;
    // Pieces that aren't plain numbers are dropped, not treated as errors; the count of four is
    // checked at the end.
    auto flush = [&] {
      if (piece.empty()) return;
      char* endp = nullptr;
      double d = std::strtod(piece.c_str(), &endp);
      bool hexlike = piece.find_first_of("xXnN") != std::string::npos;  // strtod also reads hex, inf and nan
      if (endp == piece.c_str() + piece.size() && !hexlike) nums.push_back(d);
      piece.clear();
    };
    for (char c : value) {
      if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
        flush();
      else
        piece += c;
    }
    flush();
    // The first two numbers are the origin, so "0 0 100.5 50" gives 101 by 50.
    if (nums.size() == 4 && nums[2] >= 1 && nums[3] >= 1) return ImageDimensions{round_limited(nums[2]), round_limited(nums[3])};
  }
  return std::nullopt;
}

Dims svg(std::string_view s) {
  std::string_view head = s.substr(0, std::min<size_t>(s.size(), 4096));
  if (!is_valid_utf8(head)) return std::nullopt;
  std::string lower = ascii_lower(head);
  size_t open = lower.find("<svg");
  if (open == std::string::npos) return std::nullopt;
  size_t close = lower.find('>', open);
  std::string_view tag = head.substr(open, close == std::string::npos ? std::string_view::npos : close - open);
  // Offsets found in this copy are used to cut values from tag, so the two must match byte for
  // byte in length.
  std::string lower_tag = lower.substr(open, tag.size());
  auto w = svg_attribute(tag, lower_tag, "width");
  auto h = svg_attribute(tag, lower_tag, "height");
  if (w && h) return ImageDimensions{*w, *h};
  return svg_viewbox(tag, lower_tag);
}

}  // namespace

std::optional<ImageDimensions> sniff_image_dimensions(std::string_view s) {
  for (auto check : {png, gif, bmp, webp, jpeg, ico, tiff, heif}) {
    if (auto d = check(s)) return d;
  }
  return svg(s);
}

}  // namespace qf::vault
