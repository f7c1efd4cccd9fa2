/*
 * Classifies payloads by their leading bytes and maps MIME types to file extensions. Small
 * signature predicates are shared by three public tests of different breadth: the full sniffer
 * tries binary signatures first and falls back to text markup, while the two clipboard tests stop
 * at a handful of raster formats. Changing a shared predicate therefore shifts several answers at
 * once. Nothing is decoded, so a match says only that the signature is there.
 */
#include "core/clip_format/content_sniff.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "core/base/text.hpp"

namespace qf {

namespace {

constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);

// The size test must come first, since substr throws when the offset lies past the end; data too
// short for the signature is simply no match.
bool at(std::string_view b, size_t off, std::string_view sig) {
  return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig;
}

bool is_png(std::string_view b) { return at(b, 0, kPng); }
bool is_jpeg(std::string_view b) { return at(b, 0, "\xFF\xD8\xFF"); }
bool is_gif(std::string_view b) { return b.size() >= 6 && (at(b, 0, "GIF87a") || at(b, 0, "GIF89a")); }
bool is_webp(std::string_view b) { return b.size() >= 12 && at(b, 0, "RIFF") && at(b, 8, "WEBP"); }
bool is_tiff(std::string_view b) {
  // Explicit lengths keep the NUL bytes in the signatures; converted from a plain literal, the
  // first view would end after three bytes.
  return at(b, 0, std::string_view("II*\0", 4)) || at(b, 0, std::string_view("MM\0*", 4));
}

std::optional<std::string> sniff_text_kind(std::string_view bytes) {
  auto head = bytes.substr(0, 2048);
  if (!is_valid_utf8(head)) return std::nullopt;
  while (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  auto text = ascii_lower(trim_start(head));
  std::string_view t = text;
  bool has_svg = t.find("<svg") != std::string_view::npos;
  // An XML declaration alone does not make an SVG: "<svg" must also occur somewhere in the head,
  // so other XML yields nothing.
  if (t.starts_with("<svg") || (t.starts_with("<?xml") && has_svg) ||
      (t.starts_with("<!doctype svg") && has_svg))
    return "image/svg+xml";
  // The closing bracket or space in the short tags keeps "<pre>" from passing as a paragraph and
  // "<body>" as bold.
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!doctype html", "<html", "<div", "<p>",  "<p ",      "<span", "<table", "<h1", "<h2",
      "<h3",            "<b>",   "<strong>", "<i>", "<em>", "<ul",   "<ol",    "<a "};
  for (auto p : kHtml)
    if (t.starts_with(p)) return "text/html";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sniff_image_mime(std::string_view b) {
  if (is_png(b)) return "image/png";
  if (is_jpeg(b)) return "image/jpeg";
  if (is_gif(b)) return "image/gif";
  if (is_webp(b)) return "image/webp";
  if (b.size() >= 12 && at(b, 4, "ftyp") && (at(b, 8, "mif1") || at(b, 8, "avif") || at(b, 8, "avis")))
    return "image/avif";
  if (is_tiff(b)) return "image/tiff";
  // 14 bytes is the size of the BMP file header; shorter data starting with "BM" goes on to the
  // later tests.
  if (b.size() >= 14 && at(b, 0, "BM")) return "image/bmp";
  if (b.size() >= 6 && at(b, 0, std::string_view("\0\0\1\0", 4)) && (b[4] != 0 || b[5] != 0))
    return "image/x-icon";
  if (at(b, 0, "{\\rtf")) return "text/rtf";
  return sniff_text_kind(b);
}

bool is_image_magic(std::string_view b) {
  return is_png(b) || is_jpeg(b) || is_gif(b) || is_webp(b) || at(b, 0, "BM") || is_tiff(b);
}

std::optional<std::string> sniff_clipboard_image_mime(std::string_view b) {
  if (is_png(b)) return "image/png";
  if (is_jpeg(b)) return "image/jpeg";
  if (is_gif(b)) return "image/gif";
  if (is_webp(b)) return "image/webp";
  if (b.size() >= 14 && at(b, 0, "BM")) return "image/bmp";
  return std::nullopt;
}

std::string overflow_extension_for_mime(std::string_view mime) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTable = {{
      {"text/plain", "txt"},     {"text/rtf", "rtf"},        {"application/rtf", "rtf"},
      {"text/html", "html"},     {"image/png", "png"},       {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},      {"image/gif", "gif"},       {"image/webp", "webp"},
      {"image/avif", "avif"},    {"image/tiff", "tiff"},     {"image/x-tiff", "tiff"},
      {"image/bmp", "bmp"},      {"image/x-bmp", "bmp"},     {"image/x-ms-bmp", "bmp"},
      {"image/svg", "svg"},      {"image/svg+xml", "svg"},   {"image/ico", "ico"},
      {"image/x-icon", "ico"},   {"image/vnd.microsoft.icon", "ico"},
  }};
  // The whole string must match, so "text/html; charset=utf-8" gives "bin".
  auto key = ascii_lower(trim(mime));
  for (const auto& [m, ext] : kTable)
    if (!m.empty() && m == key) return std::string(ext);
  return "bin";
}

}  // namespace qf
