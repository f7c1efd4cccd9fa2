/*
 * Turns a stored clip into text, or a files clip into local paths. The entry's first MIME type
 * picks the route before anything is decrypted. Text payloads come back as they are, and file
 * payloads become a newline-separated path list or, when no path results, a short preview. Where
 * the payload itself can't be had, text carried in the MIME list stands in. Extracting a bundle
 * also unpacks it into the clip's transfer directory.
 */
#include "core/vault/text_extract.hpp"

#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/preview.hpp"
#include "core/vault/store.hpp"

namespace qf::vault {

namespace {

enum class Kind { kText, kFiles, kNone };

// Only the first entry counts: an empty list or empty first entry means text, while "image/png"
// gives kNone.
Kind classify(const std::vector<std::string>& mimes) {
  if (mimes.empty() || mimes.front().empty()) return Kind::kText;
  const std::string& m = mimes.front();
  if (m == "text/uri-list") return Kind::kText;
  if (m == kFilesMime) return Kind::kFiles;
  if (m.size() < 5 || m.rfind("text/", 0) != 0) return Kind::kNone;
  return Kind::kText;
}

// The first marker entry with a non-blank value decides: if it isn't strict base64 of valid UTF-8,
// later entries are not tried.
std::optional<std::string> companion_text(const std::vector<std::string>& mimes) {
  if (mimes.size() < 2) return std::nullopt;
  for (size_t i = 1; i < mimes.size(); ++i) {
    std::string_view e = mimes[i];
    if (e.substr(0, kPlainB64Marker.size()) != kPlainB64Marker) continue;
    std::string_view v = trim(e.substr(kPlainB64Marker.size()));
    if (v.empty()) continue;
    auto bytes = base64_decode_strict(v);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::string join_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += '\n';
    out += utf8_lossy(p.native());
  }
  return out;
}

}  // namespace

Result<std::vector<fs::path>> resolve_clip_file_paths(std::string_view clip_id, std::string_view payload) {
  // Parsing here first lets a readable manifest resolve without needing a transfer directory.
  if (payload.substr(0, 8) == kMetaManifestMagic)
    if (auto sources = parse_meta_manifest(payload)) return *sources;
  QF_TRY(dir, transfer_file_path(clip_id));
  return resolve_clip_file_paths_in(payload, dir);
}

Result<std::optional<std::string>> extract_clip_text(const VaultPaths& paths, const StoredClipEntry& entry) {
  Kind kind = classify(entry.mime_types);
  if (kind == Kind::kNone) return std::optional<std::string>{};
  if (entry.payload_size_bytes > 8 && clip_blob_size(paths.blobs_dir, entry.clip_id) == 24)
    return companion_text(entry.mime_types);
  QF_TRY(opened, decrypt_clip_blob(paths, entry));
  if (!opened) return companion_text(entry.mime_types);
  SecureBytes plain = std::move(*opened);
  // Declared after `plain`, so it wipes the bytes on every return below; results must therefore be
  // copies, never views into `pt`.
  struct Wipe {
    SecureBytes& b;
    ~Wipe() { drop_zeroizing_bytes(b); }
  } wipe{plain};
  std::string_view pt = as_view(plain);
  if (pt.substr(0, 8) == "QFREMOT1") return companion_text(entry.mime_types);
  if (kind == Kind::kText) {
    if (!is_valid_utf8(pt)) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(pt));
  }
  // Source paths in a manifest name files on the device that wrote it: they
  // are this device's files only when the clip was made here.
  bool local_manifest = pt.substr(0, 8) == kMetaManifestMagic;
  bool made_here = entry.origin_node_id == local_origin_id(paths);
  std::vector<fs::path> files;
  if (local_manifest) {
    // A manifest from another device leaves `files` empty and so ends in the preview.
    if (made_here)
      if (auto sources = parse_meta_manifest(pt)) files = std::move(*sources);
  } else if (auto dir = transfer_file_path(entry.clip_id)) {
    if (auto unpacked = unpack_payload_files(pt, *dir)) files = std::move(*unpacked);
  }
  if (!files.empty()) return std::optional<std::string>(join_paths(files));
  return std::optional<std::string>(render_clip_preview(paths, entry, 120));
}

}  // namespace qf::vault
