#pragma once
// The pairing address as a QR code: block characters for a terminal and an
// SVG document with the logo badge in its centre. The encoder picks the
// smallest version for the minimum level (M for text, Q for SVG), raises the
// level while it still fits and takes the mask with the lowest penalty.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

// ⌈(n + 4) / 2⌉ lines of n + 4 characters and "\n"; each character is two
// stacked modules, with a two-module quiet zone. Fails only when the text
// does not fit a version-40 symbol: "Failed to encode QR text: …".
Result<std::string> render_qr_text(std::string_view text);

// An S × S document (S = 8n + 64), no XML declaration, no final newline.
Result<std::string> render_qr_svg(std::string_view text);

// The centre badge of a symbol of n modules (exposed for tests): side,
// position, corner radius and the logo's scale as written.
struct QrBadge {
  int side = 0;
  int offset = 0;
  int radius = 0;
  std::string scale;
};
QrBadge qr_badge_geometry(int modules);

}  // namespace qf
