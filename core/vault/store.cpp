#include "core/vault/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <sodium.h>

#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/device_name.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/content_digest.hpp"
#include "core/vault/index_snapshot.hpp"
#include "core/vault/group_commit.hpp"
#include "core/vault/html_text.hpp"
#include "core/vault/image_sniff.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/reseal.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/sweep.hpp"

namespace qf::vault {

namespace {

constexpr uint64_t kMaxBlobBytes = uint64_t{1} << 38;
constexpr size_t kPlainCompanionChars = 512;
constexpr size_t kRichCompanionChars = 16384;
constexpr size_t kMarkerCompletionMaxSealed = 4194304;

bool is_rich_type(std::string_view mime) {
  return eq_ignore_ascii_case(mime, "text/rtf") || eq_ignore_ascii_case(mime, "text/html") ||
         eq_ignore_ascii_case(mime, "application/rtf");
}

bool begins_with_container_magic(std::string_view payload) {
  return payload.substr(0, 8) == kMetaManifestMagic || payload.substr(0, 8) == kRemotePlaceholderMagic;
}

std::string dims_marker(const ImageDimensions& d) { return fmt::format("{}{}×{}", kDimsMarker, d.width, d.height); }

std::string plain_marker(std::string_view text) { return std::string(kPlainB64Marker) + base64_encode(text); }

}  // namespace

Result<std::optional<SecureBytes>> open_with_any_key(const VaultPaths& paths, std::string_view sealed,
                                                     std::string_view nonce) {
  QF_TRY(key, load_or_create_vault_key(paths));
  if (auto pt = decrypt_chacha20_poly1305(key, sealed, nonce)) return std::optional<SecureBytes>(std::move(*pt));
  for (auto& k : read_keyring_keys(paths))
    if (auto pt = decrypt_chacha20_poly1305(k, sealed, nonce)) return std::optional<SecureBytes>(std::move(*pt));
  return std::optional<SecureBytes>{};
}

Result<std::optional<SecureBytes>> open_with_current_key(const VaultPaths& paths, std::string_view sealed,
                                                         std::string_view nonce) {
  QF_TRY(key, load_or_create_vault_key(paths));
  if (auto pt = decrypt_chacha20_poly1305(key, sealed, nonce)) return std::optional<SecureBytes>(std::move(*pt));
  return std::optional<SecureBytes>{};
}

Result<bool> sealed_opens_with_current_key(const VaultPaths& paths, std::string_view sealed, std::string_view nonce) {
  QF_TRY(key, load_or_create_vault_key(paths));
  return sealed_bytes_open(key, nonce, sealed);
}

Result<bool> peer_sealed_bytes_open(const VaultPaths& paths, std::string_view sealed, std::string_view nonce,
                                    uint64_t payload_size) {
  if (!is_placeholder_size(sealed.size(), payload_size)) return sealed_opens_with_current_key(paths, sealed, nonce);
  QF_TRY(key, load_or_create_vault_key(paths));
  return opens_as_remote_placeholder(key, sealed, nonce);
}

std::optional<std::string> peer_clip_id_refusal(const VaultPaths& paths, std::string_view clip_id) {
  // A reserved id is refused without reading any index.
  if (is_reserved_clip_id(clip_id)) return peer_clip_id_refusal(clip_id, {});
  return peer_clip_id_refusal(clip_id, clip_ids_held_by_other_meshes(paths));
}

std::optional<std::string> peer_clip_id_refusal(std::string_view clip_id,
                                                const std::unordered_set<std::string>& other_mesh_ids) {
  if (is_reserved_clip_id(clip_id)) return std::string("Reserved clip id; not stored");
  if (other_mesh_ids.count(std::string(clip_id)))
    return fmt::format("Clip {} is held by another mesh; not stored", clip_id);
  return std::nullopt;
}

namespace {

// The cause every refusal of a peer's clip carries, told apart by identity.
const std::shared_ptr<const Error>& refusal_marker() {
  static const auto* marker = new std::shared_ptr<const Error>(std::make_shared<const Error>("refused peer clip"));
  return *marker;
}

Error refused(std::string why) {
  Error e(std::move(why));
  e.cause = refusal_marker();
  return e;
}

// Markers a received clip lacks, from its content, when it is small enough
// to open on arrival.
void complete_markers(const VaultPaths& paths, const ClipMetadata& meta, std::string_view sealed,
                      std::vector<std::string>& mimes) {
  // A marker appended to an empty list would stand where the main type
  // belongs and turn the clip into something else.
  if (mimes.empty()) return;
  std::string main = mimes.front();
  if (is_placeholder_size(sealed.size(), meta.payload_size_bytes) || sealed.size() < 16 ||
      sealed.size() > kMarkerCompletionMaxSealed || meta.nonce.size() != 12 || main.size() <= 4)
    return;
  bool want_text = main.rfind("text/", 0) == 0 && !marker_value(mimes, kPlainB64Marker);
  bool want_dims = main.size() > 5 && main.rfind("image/", 0) == 0 && !marker_value(mimes, kDimsMarker);
  if (!want_text && !want_dims) return;
  auto key = load_or_create_vault_key(paths);
  if (!key) return;
  auto pt = decrypt_chacha20_poly1305(*key, sealed, meta.nonce);
  if (!pt) return;
  std::string_view plain = as_view(*pt);
  if (plain.substr(0, 8) == kRemotePlaceholderMagic) return;
  if (want_text) {
    std::string text;
    if (main == "text/rtf" || main == "text/html")
      text = html_to_text(main, plain);
    else if (is_valid_utf8(plain))
      text = std::string(plain);
    std::string flat = flatten_line_breaks(text);
    std::string_view cut = first_chars(trim(flat), kPlainCompanionChars);
    if (!cut.empty()) mimes.push_back(plain_marker(cut));
    sodium_memzero(text.data(), text.size());
    sodium_memzero(flat.data(), flat.size());
  }
  if (want_dims)
    if (auto d = sniff_image_dimensions(plain)) mimes.push_back(dims_marker(*d));
}

// The commit shared by local stores and clips from peers. Returns the stored
// entry, or nothing when a tombstone kept the clip out.
StoredClipEntry entry_from(const ClipMetadata& meta, std::vector<std::string> mimes, bool pinned) {
  StoredClipEntry e;
  e.clip_id = meta.clip_id;
  e.origin_node_id = meta.origin_node_id;
  e.timestamp_ms = meta.timestamp_ms >= 1 ? meta.timestamp_ms : now_ms();
  e.mime_types = std::move(mimes);
  e.payload_size_bytes = meta.payload_size_bytes;
  e.is_pinned = pinned;
  e.ttl_seconds = meta.ttl_seconds;
  e.nonce = meta.nonce;
  return e;
}

Status write_blob(const VaultPaths& paths, const std::string& clip_id, std::string_view sealed) {
  QF_TRY(blob_path, clip_blob_path(paths.blobs_dir, clip_id));
  // The blob directory is large; its crash litter is swept by sweep_orphan_blobs.
  if (auto s = write_file_atomic_0600(blob_path, sealed, StaleTemporaries::kKeep); !s)
    return Error(fmt::format("Failed to write blob for clip: {}", clip_id), s.error());
  return {};
}

void remove_blob(const VaultPaths& paths, const std::string& clip_id) {
  if (auto p = clip_blob_path(paths.blobs_dir, clip_id)) (void)::unlink(p->c_str());
}

// A unique name beside `target` of the form the blob sweep knows as a
// writer's temporary (removed once it is a minute old).
fs::path own_temporary_beside(const fs::path& target) {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return join(target.parent_path(), fmt::format(".{}.tmp.{}.{}", target.filename().native(), ::getpid(), id));
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes a blob whole under a temporary name beside its final one and syncs it.
// `sync` false: the caller syncs the file system once for a whole batch.
Result<fs::path> stage_blob(const fs::path& blob_path, std::string_view sealed, bool sync = true) {
  fs::path tmp = own_temporary_beside(blob_path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("Failed to write blob", Error::last_os_error());
  size_t off = 0;
  while (off < sealed.size()) {
    ssize_t n = ::write(fd, sealed.data() + off, sealed.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = n < 0 ? Error::last_os_error() : Error("failed to write whole buffer");
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error("Failed to write blob", e);
    }
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    Error e = Error::last_os_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error("Failed to write blob", e);
  }
  ::close(fd);
  return tmp;
}

// A time after every clip of the index, even when clocks disagree.
int64_t time_after_all(const VaultIndex& index) {
  int64_t newest = INT64_MIN;
  for (const auto& [id, e] : index.clips) newest = std::max(newest, e.timestamp_ms);
  int64_t now = now_ms();
  return !index.clips.empty() && newest >= now ? sat_add(newest, 1) : now;
}

// When the files a manifest lists last changed (content or status, whichever
// is later), in milliseconds rounded up; nothing when one of them cannot be
// looked at. The status change time moves with every write and cannot be set
// back by hand.
std::optional<int64_t> newest_change_of_listed_files(std::string_view manifest) {
  auto listing = list_meta_manifest_entries(manifest);
  if (!listing || listing->entries.empty()) return std::nullopt;
  int64_t newest = INT64_MIN;
  for (const auto& e : listing->entries) {
    struct stat st {};
    if (::stat(e.source.c_str(), &st) != 0) return std::nullopt;
    for (const timespec& t : {st.st_mtim, st.st_ctim})
      newest = std::max<int64_t>(newest, int64_t{t.tv_sec} * 1000 + (t.tv_nsec + 999999) / 1000000);
  }
  return newest;
}

// The existing clip with exactly these bytes under this main type, if any.
// A manifest names files by path and size only: the same bytes again are the
// same clip only while every listed file is unchanged since that clip was
// stored (its time on this device's clock). A file rewritten in place with
// its size kept is new content, for a new clip that peers fetch afresh.
// A candidate whose digest is known and differs is passed over unopened; one
// without a digest is opened and compared, and gets its digest in the index
// (saved by the caller), so that a vault pays for each clip once.
std::optional<std::string> find_duplicate(const VaultPaths& paths, VaultIndex& index, std::string_view payload,
                                          std::string_view main, uint64_t size, const Key32& key,
                                          const std::string& digest) {
  std::optional<std::optional<int64_t>> files_changed;  // looked at once, when a candidate matches
  auto files_unchanged_since = [&](int64_t stored_ms) {
    if (!payload.starts_with(kMetaManifestMagic)) return true;
    if (!files_changed) files_changed = newest_change_of_listed_files(payload);
    // A clip time ahead of this clock (a peer's, later than ours) vouches for nothing.
    return *files_changed && **files_changed < stored_ms && stored_ms <= now_ms();
  };
  // Only clips of the same type and size can be equal; they are few, so
  // they alone are put in newest-first order.
  std::vector<StoredClipEntry> candidates;
  for (const auto& [id, e] : index.clips) {
    if (e.mime_types.empty() || e.mime_types.front() != main) continue;
    if (e.payload_size_bytes != size && e.payload_size_bytes != payload.size()) continue;
    if (!e.content_digest.empty() && e.content_digest != digest) continue;
    candidates.push_back(e);
  }
  sort_newest_first(candidates);
  for (auto& e : candidates) {
    auto pt = decrypt_clip_blob(paths, e);
    if (!pt || !*pt) continue;
    bool same = (*pt)->size() == payload.size() &&
                (payload.empty() || sodium_memcmp((*pt)->data(), payload.data(), payload.size()) == 0);
    if (e.content_digest.empty()) index.clips.at(e.clip_id).content_digest = content_digest(key, as_view(**pt));
    drop_zeroizing_bytes(**pt);
    if (same && files_unchanged_since(e.timestamp_ms)) return e.clip_id;
  }
  return std::nullopt;
}

// The blob directory is looked over after every store into a small vault. In
// a long history, where the listing alone costs more than the rest of the
// store, after one store in 64 (picked by the new clip's random id): what a
// crashed writer left is still gone within a few dozen copies.
void sweep_now_and_then(const VaultPaths& paths, const IndexSnapshot& before, const std::string& new_id) {
  constexpr size_t kAlwaysBelow = 2048;
  if (before.clip_count() >= kAlwaysBelow && !(new_id.size() >= 2 && new_id[0] == '0' && new_id[1] < '4')) return;
  std::vector<std::string> ids;
  ids.reserve(before.clip_count() + 1);
  for (size_t r = 0; r < before.clip_count(); ++r) ids.emplace_back(before.key_at(r));
  ids.push_back(new_id);
  std::sort(ids.begin(), ids.end());
  sweep_orphan_blobs_after_store(paths, ids);
}

}  // namespace

std::string local_origin_id(const VaultPaths& paths) {
  fs::path beside = join(paths.base_dir.parent_path(), "config.json");
  struct stat st;
  fs::path prefs_path = ::stat(beside.c_str(), &st) == 0 ? beside : join(resolve_config_dir(), "config.json");
  auto prefs = load_preferences_file(prefs_path);
  if (!prefs) return "node-local";
  return ensure_local_peer_id(*prefs, prefs_path);
}

Result<StoredClipEntry> store_clip_in_vault(const VaultPaths& paths, std::string_view payload, std::string_view mime_type,
                                            bool pinned, std::optional<std::string_view> source_app,
                                            const std::vector<std::string>& extras, PlainCompanion companion) {
  std::string main(mime_type);
  std::vector<std::string> mimes{main};
  uint64_t size = payload.size();
  if (main.size() > 5) {
    if (main.rfind("image/", 0) == 0) {
      if (auto d = sniff_image_dimensions(payload)) mimes.push_back(dims_marker(*d));
    } else if (main == kFilesMime) {
      if (auto m = summarize_meta_manifest(payload)) {
        mimes.push_back(std::string(kFilesMarker) + m->text);
        if (m->total != 0) size = m->total;
      } else if (auto b = summarize_file_bundle(payload)) {
        mimes.push_back(std::string(kFilesMarker) + *b);
      }
    }
  }
  if (source_app && !is_blank(*source_app)) mimes.push_back(std::string(kSourceMarker) + std::string(trim(*source_app)));
  for (const auto& x : extras) {
    std::string t(trim(x));
    if (t.empty() || std::find(mimes.begin(), mimes.end(), t) != mimes.end()) continue;
    mimes.push_back(std::move(t));
  }
  if (is_rich_type(main)) {
    bool has_plain = false;
    for (const auto& m : mimes) has_plain |= eq_ignore_ascii_case(m, "text/plain");
    if (!has_plain) mimes.push_back("text/plain");
    if (companion == PlainCompanion::kAdd && !marker_value(mimes, kPlainB64Marker) &&
        !begins_with_container_magic(payload)) {
      std::string text = html_to_text(main, payload);
      std::string_view cut = first_chars(trim(text), kRichCompanionChars);
      if (!cut.empty()) mimes.push_back(plain_marker(cut));
      sodium_memzero(text.data(), text.size());
    }
  } else if (companion == PlainCompanion::kAdd && main.rfind("text/", 0) == 0 &&
             !eq_ignore_ascii_case(main, "text/uri-list") &&
             !marker_value(mimes, kPlainB64Marker) && !payload.empty() && !begins_with_container_magic(payload) &&
             is_valid_utf8(payload)) {
    std::string flat = flatten_line_breaks(payload);
    std::string_view cut = first_chars(trim(flat), kPlainCompanionChars);
    if (!cut.empty()) mimes.push_back(plain_marker(cut));
    sodium_memzero(flat.data(), flat.size());
  }

  QF_TRY(key, load_or_create_vault_key(paths));
  const std::string digest = content_digest(key, payload);
  std::string origin = local_origin_id(paths);
  // From the duplicate search to the save the index lock is held, so two
  // processes storing the same content at once still end with one clip.
  QF_TRY(lock, lock_vault_index(paths));
  // Seals the payload under a new id and nonce and writes its blob; the
  // index edit that acknowledges it follows.
  auto seal_new = [&](int64_t timestamp_ms) -> Result<StoredClipEntry> {
    std::string nonce = generate_aead_nonce();
    QF_TRY(sealed, encrypt_chacha20_poly1305(key, payload, nonce));
    ClipMetadata meta;
    meta.clip_id = uuid_v4();
    meta.timestamp_ms = timestamp_ms;
    meta.origin_node_id = origin;
    meta.payload_size_bytes = size;
    meta.nonce = nonce;
    meta.ttl_seconds = kLocalClipTtlSeconds;
    QF_CHECK(write_blob(paths, meta.clip_id, sealed));
    StoredClipEntry e = entry_from(meta, mimes, pinned);
    e.content_digest = digest;
    return e;
  };

  // A clip that no stored one can equal (none of its type and size, or only
  // ones whose digest differs) goes in without the rest of the index being
  // built or rewritten: the usual copy in a long history.
  if (auto snap = load_vault_index_snapshot(paths); snap && (*snap)->clip_count() > 0) {
    const IndexSnapshot& current = **snap;
    bool maybe_same = false;
    for (size_t r : current.ranks_of_size(main, size, payload.size())) {
      const std::string& d = current.entry_at(r).content_digest;
      if (d.empty() || d == digest) {
        maybe_same = true;
        break;
      }
    }
    if (!maybe_same) {
      int64_t newest = *current.newest_timestamp();
      int64_t now = now_ms();
      QF_TRY(e, seal_new(newest >= now ? sat_add(newest, 1) : now));
      auto appended = append_newest_clip(paths, current, e);
      if (!appended) {
        remove_blob(paths, e.clip_id);  // a store not acknowledged leaves nothing behind
        return std::move(appended).error();
      }
      if (*appended) {
        sweep_now_and_then(paths, current, e.clip_id);
        zeroize_key32(key);
        return e;
      }
      remove_blob(paths, e.clip_id);  // the whole index is saved below instead
    }
  }

  QF_TRY(index, load_vault_index(paths));
  if (auto dup_id = find_duplicate(paths, index, payload, main, size, key, digest)) {
    zeroize_key32(key);
    StoredClipEntry& dup = index.clips.at(*dup_id);
    StoredClipEntry as_listed = dup;
    if (pinned) dup.is_pinned = true;
    if (mimes.size() > 1) {
      dup.mime_types = mimes;
      dup.payload_size_bytes = size;
    }
    dup.timestamp_ms = time_after_all(index);
    StoredClipEntry out = dup;
    if (!save_vault_index(paths, std::move(index))) return as_listed;
    return out;
  }

  auto sealed_entry = seal_new(time_after_all(index));
  zeroize_key32(key);
  if (!sealed_entry) return std::move(sealed_entry).error();
  StoredClipEntry e = std::move(sealed_entry).value();
  insert_vault_clip(index, e);
  std::vector<std::string> saved_ids;
  saved_ids.reserve(index.clips.size());
  for (const auto& [id, _] : index.clips) saved_ids.push_back(id);
  std::sort(saved_ids.begin(), saved_ids.end());
  if (auto s = save_vault_index(paths, std::move(index)); !s) {
    remove_blob(paths, e.clip_id);  // a store not acknowledged leaves nothing behind
    return std::move(s).error();
  }
  sweep_orphan_blobs_after_store(paths, saved_ids);
  return e;
}

Result<StoredClipEntry> store_rich_text_clip(const VaultPaths& paths, std::string_view payload,
                                             std::string_view mime_type, std::optional<std::string_view> plain_text,
                                             bool pinned, std::optional<std::string_view> source_app,
                                             const std::vector<std::string>& extras, PlainCompanion companion) {
  std::vector<std::string> all;
  if (mime_type == "text/rtf" || mime_type == "application/rtf" || mime_type == "text/html") {
    all.push_back("text/plain");
    if (companion == PlainCompanion::kAdd && plain_text && !is_blank(*plain_text)) all.push_back(plain_marker(first_chars(trim(*plain_text), kRichCompanionChars)));
  }
  for (const auto& x : extras)
    if (std::find(all.begin(), all.end(), x) == all.end()) all.push_back(x);
  std::string main = eq_ignore_ascii_case(mime_type, "application/rtf") ? std::string("text/rtf") : std::string(mime_type);
  return store_clip_in_vault(paths, payload, main, pinned, source_app, all, companion);
}

bool is_peer_clip_refusal(const Error& e) { return e.cause == refusal_marker(); }

namespace {

// One peer clip on its way into the vault: checked and its blob staged
// before the index is locked, renamed in place by its index edit, and
// settled (staged or backup files removed, or the old blob put back) after
// the save.
struct PendingCommit {
  const ClipMetadata* meta = nullptr;
  std::vector<std::string> mimes;
  fs::path blob_path, staged, backup;
  bool known = false, moved = false, backed_up = false;
  std::optional<StoredClipEntry> entry;  // what the edit put in the index
};

// Checks and stages one clip. Nothing (and success) when a tombstone keeps
// it out, an error when it is refused or cannot be staged.
Result<bool> prepare_commit(const VaultPaths& paths, const ClipMetadata& meta, std::string_view sealed,
                            const VaultIndex* seen, const std::unordered_set<std::string>& other_mesh_ids,
                            bool sync, PendingCommit& p) {
  if (auto bad = validate_clip_id(meta.clip_id); !bad) return refused(std::move(bad).error().message);
  if (auto why = peer_clip_id_refusal(meta.clip_id, other_mesh_ids)) return refused(std::move(*why));
  // Bytes from a peer are checked before anything is written: a blob the
  // current key does not open would sit in the vault as a clip nobody here
  // can read, or one sealed by a device that was revoked. Only the tag is
  // checked: a large clip is not opened whole on arrival.
  QF_TRY(opens, peer_sealed_bytes_open(paths, sealed, meta.nonce, meta.payload_size_bytes));
  if (!opens) {
    if (is_placeholder_size(sealed.size(), meta.payload_size_bytes))
      return refused(fmt::format("Clip {} is not a valid remote placeholder; not stored", meta.clip_id));
    return refused(fmt::format("Clip {} does not open under this mesh's key; not stored", meta.clip_id));
  }
  p.meta = &meta;
  p.mimes = meta.mime_types;
  complete_markers(paths, meta, sealed, p.mimes);
  // A clip deleted after it was made stays out, and nothing is written.
  if (seen) {
    auto t = seen->tombstones.find(meta.clip_id);
    if (t != seen->tombstones.end() && t->second >= meta.timestamp_ms) return false;
  }
  // The blob is written and synced (alone, or with its batch) before the
  // index is locked, so that
  // concurrent commits write theirs side by side and share one index save.
  // It waits under a temporary name (a young file no sweep takes) and is
  // renamed over the clip's blob only under the lock, in the order of the
  // index edits: two commits of one id with different nonces must leave the
  // blob of the entry that was saved last, and a clip already stored keeps
  // its blob until its new entry is on disk.
  QF_TRY(blob_path, clip_blob_path(paths.blobs_dir, meta.clip_id));
  QF_TRY(staged, stage_blob(blob_path, sealed, sync));
  p.blob_path = std::move(blob_path);
  p.staged = std::move(staged);
  p.backup = own_temporary_beside(p.blob_path);
  return true;
}

// The index edit of one prepared clip; `renamed` tells the batch that the
// blob directory needs a sync before the save.
Result<bool> apply_commit(VaultIndex& index, PendingCommit& p, bool& renamed) {
  const ClipMetadata& meta = *p.meta;
  auto it = index.clips.find(meta.clip_id);
  p.known = it != index.clips.end();
  p.entry.reset();
  if (auto t = index.tombstones.find(meta.clip_id); t != index.tombstones.end()) {
    if (t->second >= meta.timestamp_ms) return false;  // deleted meanwhile
    index.tombstones.erase(t);
  }
  if (!p.moved) {
    // The old blob stays reachable until the new entry is saved.
    if (p.known && !p.backed_up) p.backed_up = ::link(p.blob_path.c_str(), p.backup.c_str()) == 0;
    if (::rename(p.staged.c_str(), p.blob_path.c_str()) != 0)
      return Error(fmt::format("Failed to write blob for clip: {}", meta.clip_id), Error::last_os_error());
    p.moved = true;
    renamed = true;
  }
  bool pinned = meta.is_pinned || (p.known && it->second.is_pinned);
  StoredClipEntry e = entry_from(meta, p.mimes, pinned);
  p.entry = clone_stored_clip_entry(e);
  insert_vault_clip(index, std::move(e));
  return true;
}

void settle_commit(PendingCommit& p, const Status& committed) {
  if (!p.moved) {
    ::unlink(p.staged.c_str());
  } else if (!committed) {
    // The saved index still names the old blob (or none).
    if (p.backed_up)
      (void)::rename(p.backup.c_str(), p.blob_path.c_str());
    else
      ::unlink(p.blob_path.c_str());
    p.backed_up = false;
  }
  if (p.backed_up) ::unlink(p.backup.c_str());
  if (!committed) p.entry.reset();
}

}  // namespace

Status commit_clip_to_vault(const VaultPaths& paths, const ClipMetadata& meta, std::string_view sealed) {
  std::vector<IncomingClip> one(1);
  one[0].meta = meta;
  one[0].sealed = sealed;
  auto out = commit_clips_to_vault(paths, one);
  return std::move(out.front().status);
}

std::vector<CommitOutcome> commit_clips_to_vault(const VaultPaths& paths, const std::vector<IncomingClip>& clips) {
  std::vector<CommitOutcome> out(clips.size());
  std::vector<PendingCommit> pending(clips.size());
  std::shared_ptr<const VaultIndex> seen;
  if (auto s = load_vault_index_shared(paths)) seen = std::move(s).value();
  std::vector<size_t> staged;
  // Blobs are written unsynced and the file system is synced once, not once
  // per blob (a journal commit each): a batch before it takes the index
  // lock; one clip in the group commit, so that concurrent single commits
  // (announcements from peers) share that flush as they share the save.
  const bool one = clips.size() == 1;
  // The other meshes' ids once for the batch, not once per clip.
  const auto other_mesh_ids = clip_ids_held_by_other_meshes(paths);
  for (size_t i = 0; i < clips.size(); ++i) {
    auto ready = prepare_commit(paths, clips[i].meta, clips[i].sealed, seen.get(), other_mesh_ids, false, pending[i]);
    if (!ready) out[i].status = std::move(ready).error();
    else if (*ready) staged.push_back(i);
  }
  if (staged.empty()) return out;
  if (!one) {
    int dir = ::open(paths.blobs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::syncfs(dir) == 0;
    Error why = synced ? Error("") : Error("Failed to write blob", Error::last_os_error());
    if (dir >= 0) ::close(dir);
    if (!synced) {
      const Error& e = why;
      for (size_t i : staged) {
        ::unlink(pending[i].staged.c_str());
        out[i].status = e;
      }
      return out;
    }
  }
  // Each edit renames its blob into place; one edit after them syncs the
  // blob directory once, before the save that names the blobs.
  std::vector<IndexEdit> edits;
  edits.reserve(staged.size() + 1);
  bool renamed = false;
  for (size_t i : staged)
    edits.emplace_back([&, i](VaultIndex& index) { return apply_commit(index, pending[i], renamed); });
  if (!one)
    edits.emplace_back([&](VaultIndex&) -> Result<bool> {
      if (renamed) sync_directory(paths.blobs_dir);
      renamed = false;
      return false;
    });
  std::vector<Status> results = commit_index_edits(paths, edits, one ? &paths.blobs_dir : nullptr);
  for (size_t k = 0; k < staged.size(); ++k) {
    PendingCommit& p = pending[staged[k]];
    settle_commit(p, results[k]);
    out[staged[k]].status = std::move(results[k]);
    out[staged[k]].entry = std::move(p.entry);
  }
  return out;
}

namespace {

// The whole of `fd` (a regular file of `size` bytes) into `out`.
Status read_whole_into(int fd, uint8_t* out, size_t size) {
  for (size_t got = 0; got < size;) {
    ssize_t r = ::read(fd, out + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::last_os_error();
    if (r == 0) return Error("the blob ended early");
    got += static_cast<size_t>(r);
  }
  return {};
}

struct ClosingFd {
  int fd;
  ~ClosingFd() { ::close(fd); }
  int get() const { return fd; }
};

}  // namespace

Result<std::optional<SecureBytes>> decrypt_clip_blob(const VaultPaths& paths, const StoredClipEntry& entry) {
  QF_TRY(key, load_or_create_vault_key(paths));
  QF_TRY(path, clip_blob_path(paths.blobs_dir, entry.clip_id));
  auto file = open_own_file(path);
  if (!file) {
    zeroize_key32(key);
    if (file.error().os_code == ENOENT) return std::optional<SecureBytes>{};
    return Error(fmt::format("Failed to read blob {}", quote_str(path.native())), std::move(file).error());
  }
  ClosingFd fd{*file};
  struct stat st {};
  const bool stated = ::fstat(fd.get(), &st) == 0;
  if (!stated || static_cast<uint64_t>(st.st_size) > kMaxBlobBytes) {
    zeroize_key32(key);
    return Error(fmt::format("Failed to read blob {}", quote_str(path.native())),
                 stated ? Error::from_errno(EFBIG) : Error::last_os_error());
  }
  const auto size = static_cast<size_t>(st.st_size);
  if (entry.nonce.size() != 12) {
    zeroize_key32(key);
    return std::optional<SecureBytes>{};
  }
  if (is_placeholder_size(size, entry.payload_size_bytes)) {
    zeroize_key32(key);
    std::string blob(size, '\0');
    if (auto r = read_whole_into(fd.get(), reinterpret_cast<uint8_t*>(blob.data()), size); !r)
      return Error(fmt::format("Failed to read blob {}", quote_str(path.native())), r.error());
    return open_stored_placeholder(paths, blob, entry.nonce);
  }
  // Read into the buffer the plaintext is left in and opened there: one
  // buffer of the clip's size, not the sealed bytes and a second for the
  // plaintext. Each key's tag is checked first and the bytes decrypted only
  // under the key that opens them (a failed one-shot open zeroes its output,
  // which here is the sealed bytes the keyring's keys still need).
  SecureBytes buf(size);
  if (auto r = read_whole_into(fd.get(), buf.data(), size); !r) {
    zeroize_key32(key);
    return Error(fmt::format("Failed to read blob {}", quote_str(path.native())), r.error());
  }
  const std::string_view sealed(reinterpret_cast<const char*>(buf.data()), size);
  auto open_here = [&](const Key32& k) {
    if (!sealed_bytes_open(k, entry.nonce, sealed)) return false;
    crypto_stream_chacha20_ietf_xor_ic(buf.data(), buf.data(), size - kTagBytes,
                                       reinterpret_cast<const unsigned char*>(entry.nonce.data()), 1, k.data());
    return true;
  };
  bool opened = open_here(key);
  zeroize_key32(key);
  if (!opened) {
    for (auto& k : read_keyring_keys(paths))
      if ((opened = open_here(k))) break;
  }
  if (!opened) return std::optional<SecureBytes>{};
  buf.resize(size - kTagBytes);
  return std::optional<SecureBytes>(std::move(buf));
}

Result<std::optional<ClipPayload>> load_clip_payload(const VaultPaths& paths, std::optional<std::string_view> ref) {
  QF_TRY(entry, resolve_clip_ref(paths, ref));
  if (!entry) return std::optional<ClipPayload>{};
  QF_TRY(pt, decrypt_clip_blob(paths, *entry));
  if (!pt) {
    // The clip is listed: saying "not found" would hide that its data is lost.
    std::string why;
    QF_TRY(blob_path, clip_blob_path(paths.blobs_dir, entry->clip_id));
    struct stat st;
    if (::lstat(blob_path.c_str(), &st) != 0)
      why = fmt::format("its blob {} is missing", quote_str(blob_path.native()));
    else if (entry->nonce.size() != 12)
      why = fmt::format("its nonce in the index has {} bytes instead of 12", entry->nonce.size());
    else
      why = fmt::format("its blob {} does not open under the mesh key or any key of the keyring",
                        quote_str(blob_path.native()));
    return Error(fmt::format("Clip '{}' in vault [{}] could not be decrypted", entry->clip_id, paths.mesh), Error(why));
  }
  return std::optional<ClipPayload>(ClipPayload{std::move(*entry), std::move(*pt)});
}

Result<std::optional<std::string>> read_clip_blob_file(const fs::path& blobs_dir, std::string_view clip_id) {
  QF_TRY(path, clip_blob_path(blobs_dir, clip_id));
  auto bytes = read_own_file_capped(path, kMaxBlobBytes);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return std::optional<std::string>{};
    return Error(fmt::format("Failed to read blob {}", quote_str(path.native())), std::move(bytes).error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<ClipEntryAndBlob>> read_clip_entry_and_blob(const VaultPaths& paths, std::string_view clip_id) {
  QF_TRY(entry, find_vault_clip(paths, clip_id));
  if (!entry) return std::optional<ClipEntryAndBlob>{};
  QF_TRY(blob, read_clip_blob_file(paths.blobs_dir, clip_id));
  if (!blob) return std::optional<ClipEntryAndBlob>{};
  return std::optional<ClipEntryAndBlob>(ClipEntryAndBlob{std::move(*entry), std::move(*blob)});
}

}  // namespace qf::vault
