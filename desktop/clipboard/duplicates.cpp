/*
 * Decides whether new clipboard bytes repeat one of the newest vault clips, walking newest first
 * and stopping at the first match. Three tests reach back to different depths: identical bytes for
 * the newest clip, equal pixel dimensions across image formats for the newest two, and equal
 * trimmed text for the newest five. A clip that can't be decrypted or extracted counts as no
 * match, and so does a vault that can't be listed.
 */
#include "desktop/clipboard/duplicates.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "core/base/text.hpp"
#include "core/clip_format/format.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/vault/image_sniff.hpp"
#include "core/vault/index.hpp"
#include "core/vault/store.hpp"
#include "core/vault/text_extract.hpp"

namespace qf {

namespace {

constexpr size_t kWalked = 10;

// from_chars takes no plus sign, so one is dropped first: " +640 " gives 640. The digit check then
// refuses "-5" and "++5". Zero and values past 32 bits, such as 4294967296, give nothing.
std::optional<uint32_t> positive_number(std::string_view s) {
  s = trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !is_ascii_digits(s)) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

// "640x480", "640X480" or "640×480".
std::optional<vault::ImageDimensions> parse_dims_marker(std::string_view value) {
  // The separator that comes first wins. "×" takes two bytes in UTF-8, so in "640×480" it sits at
  // 3 and the height starts at 5.
  size_t sep = value.find_first_of("xX");
  size_t sep_len = 1;
  size_t times = value.find("\xC3\x97");
  if (times != std::string_view::npos && (sep == std::string_view::npos || times < sep)) {
    sep = times;
    sep_len = 2;
  }
  if (sep == std::string_view::npos) return std::nullopt;
  auto w = positive_number(value.substr(0, sep));
  auto h = positive_number(value.substr(sep + sep_len));
  if (!w || !h) return std::nullopt;
  return vault::ImageDimensions{*w, *h};
}

std::optional<vault::ImageDimensions> clip_dimensions(const vault::VaultPaths& paths,
                                                      const vault::StoredClipEntry& entry) {
  // A usable marker spares decrypting the clip; a malformed one falls through to reading the
  // dimensions from the image bytes.
  if (auto marker = find_payload_marker_value(entry.mime_types, "x-qf-dims:")) {
    if (auto dims = parse_dims_marker(*marker)) return dims;
  }
  auto plain = vault::decrypt_clip_blob(paths, entry);
  if (!plain.ok() || !plain->has_value()) return std::nullopt;
  return vault::sniff_image_dimensions(vault::as_view(**plain));
}

bool same_payload(const vault::VaultPaths& paths, const vault::StoredClipEntry& entry, std::string_view content) {
  auto plain = vault::decrypt_clip_blob(paths, entry);
  return plain.ok() && plain->has_value() && vault::as_view(**plain) == content;
}

}  // namespace

bool find_recent_duplicate_clip(const vault::VaultPaths& paths, std::string_view content, std::string_view mime) {
  auto clips = vault::list_vault_clips_newest_first(paths);
  if (!clips.ok()) return false;
  std::optional<std::string_view> text;
  if (is_valid_utf8(content)) text = trim(content);
  std::optional<vault::ImageDimensions> dims;
  if (mime.starts_with("image/")) dims = vault::sniff_image_dimensions(content);

  for (size_t p = 0; p < clips->size() && p < kWalked; ++p) {
    const auto& clip = (*clips)[p];
    const std::string clip_mime = clip.mime_types.empty() ? "text/plain" : clip.mime_types.front();

    // The size is compared before same_payload, so the blob is decrypted only when it could match.
    if (p == 0 && clip_mime == mime && clip.payload_size_bytes == content.size() &&
        same_payload(paths, clip, content))
      return true;

    // Equal dimensions stand in for equal pictures here; pixels aren't compared. A new PNG matches
    // a stored JPEG of the same size, but a new JPEG doesn't match a stored PNG. The check on dims
    // matters: without it, two images of unknown size would compare equal.
    if (p <= 1 && dims && clip_mime.starts_with("image/") && clip_mime != mime &&
        (eq_ignore_ascii_case(mime, "image/png") || eq_ignore_ascii_case(mime, "image/bmp") ||
         eq_ignore_ascii_case(clip_mime, "image/bmp"))) {
      if (clip_dimensions(paths, clip) == dims) return true;
    }

    if (p <= 4 && text && !text->empty() && clip_mime.size() >= 5 && clip_mime.starts_with("text/")) {
      auto clip_text = vault::extract_clip_text(paths, clip);
      if (!clip_text.ok() || !clip_text->has_value()) continue;
      const std::string& t = **clip_text;
      // The plain text counts for the newest clip alone. Clips at positions 1 to 4 match only
      // through their text without its tag.
      if (p == 0 && trim(t) == *text) return true;
      if (auto stripped = strip_clip_tag_prefix(t); stripped && trim(*stripped) == *text) return true;
    }
  }
  return false;
}

}  // namespace qf
