/*
 * Builds the one-line text for a clip from its MIME list: the first item picks the rule, and the
 * list may also carry markers such as a source, a file name or image dimensions. Where a marker
 * can answer, it is tried before the payload, since reading the payload means decrypting the blob.
 * render_clip_preview looks in a process-wide cache first; on a miss body_for chooses the text and
 * cut_to_limit shortens it. Threads share that cache under one mutex, while the rendering itself
 * runs outside the lock.
 */
#include "core/vault/preview.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/html_text.hpp"
#include "core/vault/image_sniff.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"

namespace qf::vault {

namespace {

// Checked before an insert with "more than", so the map can reach 2049 entries; the next insert
// then empties it in one go.
constexpr size_t kMaxCachedPreviews = 2048;
// 16 MiB. An image recorded as larger, with no dimensions marker, is not decrypted just to measure
// it.
constexpr uint64_t kMaxSniffedImageBytes = 16777216;

std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}
// Callers hold cache_mutex() for as long as they use the map or an iterator into it, because
// another thread may clear or rehash it.
std::unordered_map<std::string, std::string>& preview_cache() {
  static std::unordered_map<std::string, std::string> cache;
  return cache;
}

// The payload, read once and only when a rule needs it; wiped on release.
class LazyPayload {
 public:
  // Keeps references, not copies: both arguments must outlive this object.
  LazyPayload(const VaultPaths& paths, const StoredClipEntry& entry) : paths_(paths), entry_(entry) {}
  ~LazyPayload() {
    if (data_) drop_zeroizing_bytes(*data_);
  }
  const SecureBytes* get() {
    if (!loaded_) {
      // Set before the attempt, so a blob that could not be decrypted is not tried again and later
      // calls return null as well.
      loaded_ = true;
      if (auto r = decrypt_clip_blob(paths_, entry_); r && *r) data_ = std::move(**r);
    }
    return data_ ? &*data_ : nullptr;
  }

 private:
  const VaultPaths& paths_;
  const StoredClipEntry& entry_;
  bool loaded_ = false;
  std::optional<SecureBytes> data_;
};

std::string image_label(std::string_view primary) {
  std::string t = ascii_lower(trim(primary));
  if (t == "image/png") return "PNG";
  if (t == "image/jpg" || t == "image/jpeg") return "JPEG";
  if (t == "image/gif") return "GIF";
  if (t == "image/svg" || t == "image/svg+xml") return "SVG";
  if (t == "image/bmp" || t == "image/x-bmp" || t == "image/x-ms-bmp") return "BMP";
  if (t == "image/ico" || t == "image/x-icon" || t == "image/vnd.microsoft.icon") return "ICO";
  if (t == "image/webp") return "WEBP";
  if (t == "image/avif") return "AVIF";
  if (t == "image/tiff" || t == "image/x-tiff") return "TIFF";
  // The caller has checked for the six characters "image/", so "image/heic" becomes "HEIC".
  // Without that prefix, substr would throw on a shorter text.
  return unicode_upper(trim(primary).substr(6));
}

// had_marker tells a missing marker from one that does not decode to UTF-8. Both return nothing,
// but the HTML and RTF rule reads the payload only for the first.
std::optional<std::string> decoded_plain(const std::vector<std::string>& mimes, bool& had_marker) {
  auto v = marker_value(mimes, kPlainB64Marker);
  had_marker = v.has_value();
  if (!v) return std::nullopt;
  auto bytes = base64_decode_strict(*v);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}


// Returns nothing when the payload cannot be read, is not UTF-8 or names no file. body_for then
// goes on to its later rules, so text/uri-list ends up as plain text and the GNOME type as binary.
std::optional<std::string> file_list_body(const std::string& primary, LazyPayload& payload, const std::string& suffix) {
  const SecureBytes* p = payload.get();
  if (!p || !is_valid_utf8(as_view(*p))) return std::nullopt;
  std::string_view text = as_view(*p);
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    // The end of the text closes the last line too; start then becomes size + 1, which ends the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    // "#" lines are comments in a URI list, and "copy" or "cut" is the action word that heads a
    // GNOME file list.
    if (!line.empty() && line[0] != '#' && line != "copy" && line != "cut") kept.push_back(line);
    start = end + 1;
  }
  (void)primary;
  if (kept.empty()) return std::nullopt;
  std::string names[2];
  for (size_t i = 0; i < kept.size() && i < 2; ++i) {
    std::string_view l = kept[i];
    while (l.substr(0, 7) == "file://") l.remove_prefix(7);
    std::string path = file_uri_to_path(l);
    // A folder is often listed with a closing slash: its name is still its
    // last component.
    std::string_view bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
    fs::path last = fs::path(std::string(bare)).filename();
    names[i] = (last.empty() || last == "." || last == "..") ? utf8_lossy(path) : utf8_lossy(last.native());
  }
  size_t n = kept.size();
  // Names at most two files: five give "a, b, +3 more (5 files)".
  std::string summary = n == 1   ? fmt::format("{} (1 file)", names[0])
                        : n == 2 ? fmt::format("{} (2 files)", names[0] + ", " + names[1])
                                 : fmt::format("{}, +{} more ({} files)", names[0] + ", " + names[1], n - 2, n);
  return fmt::format("[ Files: {}{} ]", summary, suffix);
}

// The order of the rules matters: URI lists and HTML also start with "text/", so they must be
// handled before the general text rule.
std::string body_for(const VaultPaths& paths, const StoredClipEntry& entry) {
  const auto& mimes = entry.mime_types;
  std::string primary = mimes.empty() ? std::string("text/plain") : mimes.front();
  std::string suffix;
  if (auto src = marker_value(mimes, kSourceMarker)) {
    static const std::vector<std::string_view> kSilent{"Android Share Sheet", "android_share_intent",
                                                        "android_process_text", "Android Text Selection"};
    if (std::find(kSilent.begin(), kSilent.end(), *src) == kSilent.end()) suffix = " — " + *src;
  }
  LazyPayload payload(paths, entry);

  if (primary == "text/uri-list" || primary == "x-special/gnome-copied-files")
    if (auto b = file_list_body(primary, payload, suffix)) return *b;

  if (primary == kFilesMime) {
    // From cheapest to dearest: the marker needs no decryption, then the payload is tried as a
    // manifest and after that as a bundle. The bare label is left when none of them gives a
    // summary.
    if (auto v = marker_value(mimes, kFilesMarker)) return fmt::format("[ Files: {}{} ]", *v, suffix);
    if (const SecureBytes* p = payload.get()) {
      if (auto m = summarize_meta_manifest(as_view(*p))) return fmt::format("[ Files: {}{} ]", m->text, suffix);
      if (auto b = summarize_file_bundle(as_view(*p))) return fmt::format("[ Files: {}{} ]", *b, suffix);
    }
    return fmt::format("[ Files{} ]", suffix);
  }

  if (primary == "text/html" || primary == "text/rtf" || primary == "application/rtf") {
    bool had_marker = false;
    std::string text;
    if (auto plain = decoded_plain(mimes, had_marker)) {
      text = *plain;
    } else if (!had_marker) {
      const SecureBytes* p = payload.get();
      // A placeholder's plaintext is its magic, not the clip's content; text then stays empty and
      // the label is returned.
      if (p && as_view(*p).substr(0, 8) != kRemotePlaceholderMagic) text = html_to_text(primary, as_view(*p));
    }
    std::string collapsed = collapse_white_space(text);
    if (!collapsed.empty()) return collapsed;
    return fmt::format("[ {}{} ]", primary == "text/html" ? "HTML" : "RTF", suffix);
  }

  if (primary.rfind("text/", 0) == 0 || primary.empty()) {
    std::string empty_text = primary.empty() ? fmt::format("[ Binary (){} ]", suffix) : fmt::format("[ Text{} ]", suffix);
    bool had_marker = false;
    // Unlike the HTML rule, this one falls through to the payload when the marker is undecodable
    // or blank.
    if (auto plain = decoded_plain(mimes, had_marker)) {
      std::string flat(trim(flatten_line_breaks(*plain)));
      if (!flat.empty()) return flat;
    }
    const SecureBytes* p = payload.get();
    if (!p || as_view(*p).substr(0, 8) == kRemotePlaceholderMagic) return empty_text;
    if (!is_valid_utf8(as_view(*p))) return fmt::format("[ Binary ({}){} ]", primary, suffix);
    std::string flat = flatten_line_breaks(as_view(*p));
    std::string out(trim(flat));
    // A string does not clear its memory on release, so this flattened copy of the whole payload
    // is wiped by hand once the trimmed result is taken.
    sodium_memzero(flat.data(), flat.size());
    if (out.empty()) return empty_text;
    return out;
  }

  auto file_name = marker_value(mimes, kFileMarker);
  auto with_name = [&](std::string_view kind, const std::string& what) {
    if (file_name) return fmt::format("[ {} ({}): {}{} ]", kind, what, *file_name, suffix);
    return fmt::format("[ {} ({}){} ]", kind, what, suffix);
  };
  if (primary.rfind("image/", 0) == 0) {
    std::optional<std::string> dims = marker_value(mimes, kDimsMarker);
    if (!dims && entry.payload_size_bytes <= kMaxSniffedImageBytes) {
      if (const SecureBytes* p = payload.get())
        if (auto d = sniff_image_dimensions(as_view(*p))) dims = fmt::format("{}×{}", d->width, d->height);
    }
    // Known dimensions give "[ Image (PNG 800×600) ]"; without them the full type is shown, as in
    // "[ Image (image/png) ]".
    if (dims) return with_name("Image", image_label(primary) + " " + *dims);
    return with_name("Image", primary);
  }
  if (primary.rfind("audio/", 0) == 0) return with_name("Audio", primary);
  if (primary.rfind("video/", 0) == 0) return with_name("Video", primary);
  return with_name("Binary", primary);
}

}  // namespace

// The dots count towards the limit: 12 characters with a limit of 10 keep 7 and add "...". With a
// limit below 3 nothing of a longer text is kept.
std::string cut_to_limit(std::string_view text, size_t limit) {
  if (utf8_length(text) <= limit) return std::string(text);
  size_t keep = limit >= 3 ? limit - 3 : 0;
  return std::string(first_chars(text, keep)) + "...";
}

std::string render_clip_preview(const VaultPaths& paths, const StoredClipEntry& entry, size_t limit) {
  std::string mime_list = "[";
  for (size_t i = 0; i < entry.mime_types.size(); ++i) {
    if (i) mime_list += ", ";
    mime_list += "\"" + entry.mime_types[i] + "\"";
  }
  mime_list += "]";
  // The blob's size is part of the key: a placeholder replaced by its pulled
  // payload keeps its id and MIME list but must not keep its old preview.
  std::string key = fmt::format("{}:{}:{}:{}:{}", utf8_lossy(paths.index_path.native()), entry.clip_id, limit,
                                mime_list, clip_blob_size(paths.blobs_dir, entry.clip_id));
  {
    // Released again before the payload is decrypted, so a slow clip does not hold up other
    // previews. Two threads may therefore render the same clip, and the later insert simply
    // replaces the earlier one.
    std::lock_guard lk(cache_mutex());
    auto it = preview_cache().find(key);
    if (it != preview_cache().end()) return it->second;
  }
  std::string preview = cut_to_limit(body_for(paths, entry), limit);
  std::lock_guard lk(cache_mutex());
  if (preview_cache().size() > kMaxCachedPreviews) preview_cache().clear();
  preview_cache().insert_or_assign(std::move(key), preview);
  return preview;
}

std::string file_uri_to_path(std::string_view text) {
  std::string_view t = trim(text);
  if (t.substr(0, 7) == "file://") t.remove_prefix(7);
  auto hex = [](char c) { return hex_digit_value(static_cast<unsigned char>(c)); };
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    // A "%" without two hex digits after it is kept as it is: "100%" and "a%2" come out unchanged.
    if (t[i] == '%' && i + 2 < t.size() && hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
      // "%20" gives 2 * 16 + 0 = 32, a space. The output is not scanned again, so "%2541" becomes
      // "%41" and not "A".
      out += static_cast<char>(hex(t[i + 1]) * 16 + hex(t[i + 2]));
      i += 2;
    } else {
      out += t[i];
    }
  }
  // Escapes can spell bytes that are not valid UTF-8, so the check has to come after decoding.
  return utf8_lossy(out);
}

}  // namespace qf::vault
