/*
 * Turns a text into a QR symbol and draws it in two ways: as half-block characters for a terminal
 * and as an SVG with a logo badge over its centre. Both renderers get the symbol from encode,
 * which hands an encoder exception back as an Error, and QF_TRY passes that on before anything is
 * drawn. The badge's figures follow from the symbol's size alone, so they can be computed without
 * encoding a text.
 */
#include "core/qr/qr.hpp"

#include <fmt/format.h>

#include <cmath>
#include <qrcodegen.hpp>

namespace qf {

namespace {

using qrcodegen::QrCode;

Result<QrCode> encode(std::string_view text, QrCode::Ecc min_level) {
  try {
    // The view may lack a terminating NUL and encodeText reads up to one, so the text is copied
    // first. A NUL inside the text ends it there.
    return QrCode::encodeText(std::string(text).c_str(), min_level);
  } catch (const std::exception& e) {
    return Error(fmt::format("Failed to encode QR text: {}", e.what()));
  }
}

// Modules outside the symbol count as light, so the quiet zone and the missing lower half of the
// last line need no case of their own.
bool dark(const QrCode& qr, int x, int y) {
  const int n = qr.getSize();
  return x >= 0 && y >= 0 && x < n && y < n && qr.getModule(x, y);
}

constexpr std::string_view kLogo =
    "\n    <!-- Clipboard Outline -->"
    "\n    <rect x=\"30\" y=\"32\" width=\"68\" height=\"76\" rx=\"10\" fill=\"#111827\" stroke=\"#334155\" "
    "stroke-width=\"3\"/>"
    "\n    <!-- Top Clip -->"
    "\n    <path d=\"M48 32 V24 C48 20.7 50.7 18 54 18 H74 C77.3 18 80 20.7 80 24 V32 Z\" fill=\"#38bdf8\"/>"
    "\n    <circle cx=\"64\" cy=\"25\" r=\"3\" fill=\"#0f172a\"/>"
    "\n    <!-- Mesh Constellation Links -->"
    "\n    <line x1=\"42\" y1=\"54\" x2=\"86\" y2=\"54\" stroke=\"#6366f1\" stroke-width=\"3.5\" "
    "stroke-linecap=\"round\" stroke-dasharray=\"2 4\"/>"
    "\n    <line x1=\"42\" y1=\"54\" x2=\"64\" y2=\"76\" stroke=\"#6366f1\" stroke-width=\"3.5\" "
    "stroke-linecap=\"round\"/>"
    "\n    <line x1=\"86\" y1=\"54\" x2=\"64\" y2=\"76\" stroke=\"#6366f1\" stroke-width=\"3.5\" "
    "stroke-linecap=\"round\"/>"
    "\n    <line x1=\"64\" y1=\"76\" x2=\"44\" y2=\"92\" stroke=\"#ec4899\" stroke-width=\"3.5\" "
    "stroke-linecap=\"round\"/>"
    "\n    <line x1=\"64\" y1=\"76\" x2=\"84\" y2=\"92\" stroke=\"#ec4899\" stroke-width=\"3.5\" "
    "stroke-linecap=\"round\"/>"
    "\n    <!-- Constellation Nodes -->"
    "\n    <circle cx=\"42\" cy=\"54\" r=\"6\" fill=\"#00e5ff\" stroke=\"#ffffff\" stroke-width=\"2\"/>"
    "\n    <circle cx=\"86\" cy=\"54\" r=\"6\" fill=\"#00e5ff\" stroke=\"#ffffff\" stroke-width=\"2\"/>"
    "\n    <circle cx=\"64\" cy=\"76\" r=\"8\" fill=\"#ec4899\" stroke=\"#ffffff\" stroke-width=\"2.5\"/>"
    "\n    <circle cx=\"44\" cy=\"92\" r=\"5\" fill=\"#6366f1\" stroke=\"#ffffff\" stroke-width=\"1.5\"/>"
    "\n    <circle cx=\"84\" cy=\"92\" r=\"5\" fill=\"#6366f1\" stroke=\"#ffffff\" stroke-width=\"1.5\"/>"
    "\n    <circle cx=\"64\" cy=\"76\" r=\"3\" fill=\"#ffffff\"/>";

}  // namespace

QrBadge qr_badge_geometry(int n) {
  // Eight units per module plus 32 on each side; n = 29 gives 296. render_qr_svg computes the same
  // sum, and the two must stay equal or the badge leaves the centre.
  const int size = 8 * n + 64;
  QrBadge b;
  // Single precision on purpose: the figures below are what the badge has
  // always been drawn with (60.32 -> 60, 68.64 -> 69).
  b.side = static_cast<int>(std::lround(static_cast<float>(n * 8) * 0.26f));
  // Both halves round down: n = 29 gives 148 - 30 = 118, while the odd side 69 of n = 33 gives 164
  // - 34 = 130, one unit more to the right of the centre than to the left.
  b.offset = size / 2 - b.side / 2;
  b.radius = static_cast<int>(std::lround(0.22f * static_cast<float>(b.side)));
  // The factor is 1/128, which maps a 128-unit square onto the badge; side 60 gives 0.46875.
  b.scale = fmt::format("{}", static_cast<float>(b.side) * 0.0078125f);
  return b;
}

Result<std::string> render_qr_text(std::string_view text) {
  QF_TRY(qr, encode(text, QrCode::Ecc::MEDIUM));
  const int n = qr.getSize();
  std::string out;
  // n is odd for a QR symbol, so the line that starts at the last row pairs it with a light one
  // below. For n = 21, y runs from -2 to 22, which makes 13 lines.
  for (int y = -2; y < n + 2; y += 2) {
    for (int x = -2; x < n + 2; ++x) {
      const bool upper = dark(qr, x, y), lower = dark(qr, x, y + 1);
      out += upper ? (lower ? "█" : "▀") : (lower ? "▄" : " ");
    }
    out += '\n';
  }
  return out;
}

Result<std::string> render_qr_svg(std::string_view text) {
  // The badge hides about 7% of the symbol's area (0.26 squared), which the error correction has
  // to make up for.
  QF_TRY(qr, encode(text, QrCode::Ecc::QUARTILE));
  const int n = qr.getSize();
  const int size = 8 * n + 64;
  std::string modules;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (qr.getModule(x, y))
        modules += fmt::format(R"(<rect x="{}" y="{}" width="8" height="8" fill="#0f172a"/>)", 32 + 8 * x, 32 + 8 * y);
  const QrBadge b = qr_badge_geometry(n);
  std::string badge = fmt::format(
      "<!-- Center QuillFern Logo Badge -->\n  "
      R"(<rect x="{0}" y="{0}" width="{1}" height="{1}" rx="{2}" fill="#0b1120" stroke="#00e5ff" stroke-width="2.5"/>)"
      "\n  "
      R"x(<g transform="translate({0}, {0}) scale({3})">)x"
      "{4}\n  </g>",
      b.offset, b.side, b.radius, b.scale, kLogo);
  // SVG paints in document order: the background must come first and the badge last, or the
  // modules would cover it.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{0}\" height=\"{0}\">\n"
      "  <rect width=\"100%\" height=\"100%\" fill=\"#ffffff\" rx=\"12\"/>\n  {1}\n  {2}\n</svg>",
      size, modules, badge);
}

}  // namespace qf
