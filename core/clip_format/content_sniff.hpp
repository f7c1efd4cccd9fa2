#pragma once
// Content types from leading bytes and the side-file extension of copy
// payloads above the inline limit.

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Images by signature (PNG, JPEG, GIF, WebP, AVIF, TIFF, BMP, icon), RTF, and
// from the first 2048 bytes of text: SVG and HTML.
std::optional<std::string> sniff_image_mime(std::string_view bytes);

// The narrower test the clipboard writer uses: PNG, JPEG, GIF, WebP, BMP
// (two bytes "BM" suffice) and TIFF.
bool is_image_magic(std::string_view bytes);

// What the clipboard reader accepts as an image from a default read: PNG,
// JPEG, GIF, WebP and BMP.
std::optional<std::string> sniff_clipboard_image_mime(std::string_view bytes);

// "txt", "png", ... for the side file "clipboard-payload.{}"; "bin" otherwise.
std::string overflow_extension_for_mime(std::string_view mime);

}  // namespace qf
