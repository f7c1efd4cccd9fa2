#pragma once
// Pixel width and height of an image read from its header fields alone
// (PNG, GIF, BMP, WebP, JPEG, ICO, TIFF, HEIF/AVIF, SVG). Pure, bounded work
// whatever the input's size; nothing for anything unrecognised or malformed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qf::vault {

struct ImageDimensions {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageDimensions&) const = default;
};

std::optional<ImageDimensions> sniff_image_dimensions(std::string_view bytes);

}  // namespace qf::vault
