/*
 * Checks the QR renderers from the badge arithmetic up to a real decode. The SVG tests compare
 * fixed stretches of the document around the modules, and the text test measures the terminal
 * drawing by its lines and characters, using the two helpers below. Text too long for a symbol
 * must fail alike in both renderers. The last test passes the SVG through external programs and
 * skips itself when they are missing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/qr/qr.hpp"

namespace qf {
namespace {

// Characters (code points) of a UTF-8 line.
size_t code_points(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the top bits 10 and are not counted, so a three-byte half block adds
  // 1, where `size()` would add 3.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // `start` ends just past the last newline. For "a\nb" it stops at 2 while the size is 3, so the
  // check below fails and "b" is not returned.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the last line ends with a newline";
  return out;
}

TEST(QrBadge, GeometryForVersionsThreeAndFour) {
  struct Case {
    int n, side, offset, radius;
    const char* scale;
  };
  // The expected values fit a drawing 8n + 64 units wide. For n = 33 that is 328: a badge of side
  // 69 is centred at (328 - 69) / 2 = 129.5, expected as 130, and its scale is 69 / 128 =
  // 0.5390625.
  for (const Case& c : {Case{29, 60, 118, 13, "0.46875"}, Case{33, 69, 130, 15, "0.5390625"},
                        Case{21, 44, 94, 10, "0.34375"}}) {
    auto b = qr_badge_geometry(c.n);
    EXPECT_EQ(b.side, c.side) << c.n;
    EXPECT_EQ(b.offset, c.offset) << c.n;
    EXPECT_EQ(b.radius, c.radius) << c.n;
    EXPECT_EQ(b.scale, c.scale) << c.n;
  }
}

TEST(QrSvg, DocumentShapeAndBadgeOfSmallVersions) {
  // Byte mode at level Q: 30 bytes need version 3 (n = 29), 40 bytes version 4 (n = 33).
  struct Case {
    std::string text;
    std::string size, badge, scale;
  };
  for (const Case& c : {Case{std::string(30, 'a'), "296",
                             R"(<rect x="118" y="118" width="60" height="60" rx="13" fill="#0b1120")",
                             R"x(<g transform="translate(118, 118) scale(0.46875)">)x"},
                        Case{std::string(40, 'a'), "328",
                             R"(<rect x="130" y="130" width="69" height="69" rx="15" fill="#0b1120")",
                             R"x(<g transform="translate(130, 130) scale(0.5390625)">)x"}}) {
    auto svg = render_qr_svg(c.text);
    ASSERT_TRUE(svg.ok());
    // The head stops inside the first module's rect, so the test does not depend on where the
    // modules lie.
    const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + c.size + " " + c.size +
                             "\" width=\"" + c.size + "\" height=\"" + c.size +
                             "\">\n  <rect width=\"100%\" height=\"100%\" fill=\"#ffffff\" rx=\"12\"/>\n  <rect x=\"";
    EXPECT_EQ(svg->rfind(head, 0), 0u) << svg->substr(0, 300);
    // The badge must follow the modules, because SVG paints in document order and a later shape
    // covers earlier ones.
    EXPECT_NE(svg->find("/>\n  <!-- Center QuillFern Logo Badge -->\n  " + c.badge), std::string::npos);
    EXPECT_NE(svg->find(c.scale + "\n    <!-- Clipboard Outline -->\n    <rect x=\"30\""), std::string::npos);
    // The document ends at the closing tag, with no newline after it.
    EXPECT_TRUE(svg->ends_with(
        "\n    <circle cx=\"64\" cy=\"76\" r=\"3\" fill=\"#ffffff\"/>\n  </g>\n</svg>"));
  }
}

TEST(QrText, SixtyCharacterUrlHasQuietZoneAndHalfBlocks) {
  const std::string url = "http://192.168.100.200:5288/ui?mesh=default&pin=123456&x=abc";
  ASSERT_EQ(url.size(), 60u);
  auto text = render_qr_text(url);
  ASSERT_TRUE(text.ok());
  auto lines = lines_of(*text);
  ASSERT_FALSE(lines.empty());
  const size_t width = code_points(lines.front());
  // Two light columns on each side account for the 4.
  const size_t n = width - 4;
  EXPECT_EQ(n % 4, 1u);  // 17 + 4 × version
  EXPECT_LE(n, 41u);     // a small version
  // One text line shows two module rows. The width is odd, so the division rounds up: 37 rows
  // would need 19 lines.
  EXPECT_EQ(lines.size(), (width + 1) / 2);
  for (const auto& l : lines) EXPECT_EQ(code_points(l), width);
  EXPECT_EQ(lines.front(), std::string(width, ' '));
  EXPECT_EQ(lines.back(), std::string(width, ' '));
  // Two light columns on each side, then the finder pattern's dark edge.
  EXPECT_TRUE(lines[1].starts_with("  ")) << lines[1];
  // A third space would mean a wider margin or a finder pattern shifted to the right.
  EXPECT_FALSE(lines[1].starts_with("   ")) << lines[1];
}

TEST(QrText, TooLongForAnySymbol) {
  const std::string long_text(3000, 'x');
  for (auto r : {render_qr_text(long_text), render_qr_svg(long_text)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with("Failed to encode QR text: ")) << r.error().message;
    // Some reason must follow the prefix.
    EXPECT_GT(r.error().message.size(), std::string("Failed to encode QR text: ").size());
  }
}

// Decoded by tools nobody here wrote: librsvg draws it, zbar reads it back.
TEST(QrSvg, DecodesBackToTheUrl) {
  if (std::system("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null") != 0)
    GTEST_SKIP() << "rsvg-convert or zbarimg missing";
  for (std::string url : {"http://10.77.0.2:5288/ui?mesh=default&pin=012345",
                          "http://192.168.100.200:5288/ui?mesh=work-laptops&pin=987654"}) {
    auto svg = render_qr_svg(url);
    ASSERT_TRUE(svg.ok());
    // The process id keeps test processes running at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("qf-qr-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "qr.svg") << *svg; }
    // The temporary stream above is already destroyed, so the file is flushed and closed before
    // the converter opens it.
    std::string cmd = "rsvg-convert '" + (dir / "qr.svg").string() + "' | zbarimg --raw -q -";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    std::filesystem::remove_all(dir);
    // With `--raw`, zbarimg prints the bare data and a newline, so an exact match also rules out a
    // second decoded symbol.
    EXPECT_EQ(out, url + "\n");
  }
}

}  // namespace
}  // namespace qf
