#include "core/vault/index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/vault/seal.hpp"

namespace qf::vault {

namespace {

using json::Json;

struct FileStamp {
  uint64_t size = 0;
  uint64_t inode = 0;
  std::optional<std::pair<int64_t, int64_t>> mtime;
  bool operator==(const FileStamp&) const = default;
};

struct CachedVaultIndex {
  FileStamp stamp;
  VaultIndex index;
  // The file did not parse; kept aside before anything is saved over it.
  bool corrupt = false;
  std::string why;
};

std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<std::string, CachedVaultIndex>& vault_index_cache() {
  static std::unordered_map<std::string, CachedVaultIndex> cache;
  return cache;
}
std::string cache_key(const fs::path& p) { return p.lexically_normal().native(); }

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000)
    s.mtime = std::make_pair(int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
  return s;
}

Result<StoredClipEntry> entry_from_json(const Json& v) {
  QF_TRY(rec, json::Record::open(v, "StoredClipEntry",
                                 {"clip_id", "origin_node_id", "timestamp_ms", "mime_types", "payload_size_bytes",
                                  "is_pinned", "ttl_seconds", "nonce"}));
  StoredClipEntry e;
  QF_TRY(id, rec.required<std::string>("clip_id"));
  QF_TRY(origin, rec.required<std::string>("origin_node_id"));
  QF_TRY(ts, rec.required<int64_t>("timestamp_ms"));
  const Json* mimes = rec.find("mime_types");
  if (!mimes) return Error(rec.missing("mime_types"));
  QF_TRY(mime_list, json::to_string_list(*mimes));
  QF_TRY(size, rec.required<uint64_t>("payload_size_bytes"));
  QF_TRY(pinned, rec.required<bool>("is_pinned"));
  QF_TRY(ttl, rec.required<int64_t>("ttl_seconds"));
  const Json* nonce = rec.find("nonce");
  if (!nonce) return Error(rec.missing("nonce"));
  if (!nonce->is_array()) return Error("invalid type for field `nonce`");
  e.nonce.reserve(nonce->size());
  for (const auto& b : *nonce) {
    QF_TRY(byte, json::to<uint8_t>(b));
    e.nonce.push_back(static_cast<char>(byte));
  }
  e.clip_id = std::move(id);
  e.origin_node_id = std::move(origin);
  e.timestamp_ms = ts;
  e.mime_types = std::move(mime_list);
  e.payload_size_bytes = size;
  e.is_pinned = pinned;
  e.ttl_seconds = ttl;
  return e;
}

Result<VaultIndex> index_from_json(const Json& root) {
  QF_TRY(rec, json::Record::open(root, "VaultIndex", {"clips", "tombstones"}));
  const Json* clips = rec.find("clips");
  if (!clips) return Error(rec.missing("clips"));
  if (!clips->is_object()) return Error("invalid type for field `clips`");
  VaultIndex out;
  out.clips.reserve(clips->size());
  for (const auto& [key, value] : clips->items()) {
    QF_TRY(e, entry_from_json(value));
    out.clips.insert_or_assign(key, std::move(e));
  }
  if (const Json* ts = rec.find("tombstones")) {
    if (!ts->is_object()) return Error("invalid type for field `tombstones`");
    for (const auto& [key, value] : ts->items()) {
      QF_TRY(t, json::to<int64_t>(value));
      out.tombstones.insert_or_assign(key, t);
    }
  }
  return out;
}

// Members are appended straight to the object's storage: the writer's own
// keys are already unique, and the keyed insert would rescan the whole
// object for every clip.
void append_member(Json& obj, std::string key, Json value) {
  auto& storage = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  storage.emplace_back(std::move(key), std::move(value));
}

}  // namespace

std::optional<StoredClipEntry> insert_vault_clip(VaultIndex& index, StoredClipEntry entry) {
  std::optional<StoredClipEntry> old;
  auto it = index.clips.find(entry.clip_id);
  if (it != index.clips.end()) {
    old = std::move(it->second);
    it->second = std::move(entry);
  } else {
    std::string key = entry.clip_id;
    index.clips.emplace(std::move(key), std::move(entry));
  }
  return old;
}

StoredClipEntry clone_stored_clip_entry(const StoredClipEntry& e) { return e; }

Result<StateFileLock> lock_vault_index(const VaultPaths& paths) {
  auto lock = lock_state_file(paths.index_path);
  if (!lock)
    return Error(fmt::format("Failed to lock vault index {}", quote_str(paths.index_path.native())),
                 std::move(lock).error());
  return lock;
}

std::optional<VaultIndex> parse_vault_index(std::string_view text, std::string* why) {
  auto root = json::parse_strict(text);
  if (!root) {
    if (why) *why = root.error().message;
    return std::nullopt;
  }
  auto idx = index_from_json(*root);
  if (!idx) {
    if (why) *why = idx.error().message;
    return std::nullopt;
  }
  return std::move(idx).value();
}

std::string serialize_vault_index(const VaultIndex& index) {
  Json root = Json::object();
  Json clips = Json::object();
  for (const auto& [key, e] : index.clips) {
    Json entry = Json::object();
    append_member(entry, "clip_id", e.clip_id);
    append_member(entry, "origin_node_id", e.origin_node_id);
    append_member(entry, "timestamp_ms", e.timestamp_ms);
    append_member(entry, "mime_types", e.mime_types);
    append_member(entry, "payload_size_bytes", e.payload_size_bytes);
    append_member(entry, "is_pinned", e.is_pinned);
    append_member(entry, "ttl_seconds", e.ttl_seconds);
    Json nonce = Json::array();
    for (char c : e.nonce) nonce.push_back(static_cast<unsigned>(static_cast<uint8_t>(c)));
    append_member(entry, "nonce", std::move(nonce));
    append_member(clips, key, std::move(entry));
  }
  Json tombs = Json::object();
  for (const auto& [key, t] : index.tombstones) append_member(tombs, key, t);
  append_member(root, "clips", std::move(clips));
  append_member(root, "tombstones", std::move(tombs));
  return json::pretty(root);
}

Result<VaultIndex> load_vault_index(const VaultPaths& paths) {
  const fs::path& path = paths.index_path;
  std::string key = cache_key(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::lock_guard lk(cache_mutex());
    vault_index_cache().erase(key);
    return VaultIndex{};
  }
  if (static_cast<uint64_t>(st.st_size) > MAX_VAULT_INDEX_BYTES)
    return Error(fmt::format("Vault index file {} exceeds maximum allowed size ({} bytes > {} bytes)", path.native(),
                             st.st_size, MAX_VAULT_INDEX_BYTES));
  FileStamp stamp = stamp_of(st);
  {
    std::lock_guard lk(cache_mutex());
    auto it = vault_index_cache().find(key);
    if (it != vault_index_cache().end() && it->second.stamp == stamp) return it->second.index;
  }
  auto text = read_file_capped(path, MAX_VAULT_INDEX_BYTES);
  if (!text) {
    if (text.error().os_code == EFBIG)
      return Error(fmt::format("Vault index file {} exceeds maximum allowed size ({} bytes > {} bytes)",
                               path.native(), MAX_VAULT_INDEX_BYTES + 1, MAX_VAULT_INDEX_BYTES));
    return Error(fmt::format("Failed to read index file: {}", path.native()), std::move(text).error());
  }
  std::string why;
  auto parsed = parse_vault_index(*text, &why);
  CachedVaultIndex entry{stamp, parsed ? std::move(*parsed) : VaultIndex{}, !parsed, why};
  VaultIndex out = entry.index;
  {
    std::lock_guard lk(cache_mutex());
    vault_index_cache().insert_or_assign(key, std::move(entry));
  }
  return out;
}

namespace {

// Whether the file a save is about to replace failed to parse, and why.
std::optional<std::string> current_file_corruption(const VaultPaths& paths) {
  struct stat st;
  if (::stat(paths.index_path.c_str(), &st) != 0) return std::nullopt;
  std::string key = cache_key(paths.index_path);
  FileStamp stamp = stamp_of(st);
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lk(cache_mutex());
      auto it = vault_index_cache().find(key);
      if (it != vault_index_cache().end() && it->second.stamp == stamp) {
        if (it->second.corrupt) return it->second.why.empty() ? std::string("not a valid index") : it->second.why;
        return std::nullopt;
      }
    }
    // Not loaded by this process in its current form (or too large to
    // load): read it once to find out.
    if (!load_vault_index(paths)) return std::string("unreadable");
  }
  return std::nullopt;
}

}  // namespace

Status save_vault_index(const VaultPaths& paths, const VaultIndex& index) {
  VaultIndex copy = index;
  int64_t now = now_ms();
  std::erase_if(copy.tombstones, [&](const auto& kv) { return sat_sub(now, kv.second) >= TOMBSTONE_RETENTION_MS; });
  std::string text = serialize_vault_index(copy);
  if (auto why = current_file_corruption(paths)) {
    auto kept = preserve_corrupt_file(paths.index_path, *why);
    if (!kept)
      return Error(fmt::format("Refusing to replace unreadable index {} before a copy is kept",
                               quote_str(paths.index_path.native())),
                   std::move(kept).error());
  }
  QF_CHECK(write_file_atomic_0600(paths.index_path, text));
  std::string key = cache_key(paths.index_path);
  struct stat st;
  std::lock_guard lk(cache_mutex());
  if (::stat(paths.index_path.c_str(), &st) == 0)
    vault_index_cache().insert_or_assign(key, CachedVaultIndex{stamp_of(st), std::move(copy), false, {}});
  else
    vault_index_cache().erase(key);
  return {};
}

void sort_newest_first(std::vector<StoredClipEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const StoredClipEntry& a, const StoredClipEntry& b) {
    if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms > b.timestamp_ms;
    return a.clip_id > b.clip_id;
  });
}

Result<std::vector<StoredClipEntry>> list_vault_clips_newest_first(const VaultPaths& paths) {
  QF_TRY(index, load_vault_index(paths));
  std::vector<StoredClipEntry> out;
  out.reserve(index.clips.size());
  for (auto& [k, e] : index.clips) out.push_back(std::move(e));
  sort_newest_first(out);
  return out;
}

}  // namespace qf::vault
