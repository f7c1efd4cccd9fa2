#include "core/vault/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_names.hpp"
#include "core/config/paths.hpp"
#include "core/vault/index.hpp"
#include "core/vault/index_journal.hpp"
#include "core/vault/index_snapshot.hpp"
#include "core/vault/rotation.hpp"
#include "core/vault/seal.hpp"

namespace qf::vault {

namespace {

bool exists_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

struct KeyStamp {
  uint64_t size = 0;
  uint64_t inode = 0;
  std::optional<std::pair<int64_t, int64_t>> mtime;
  bool operator==(const KeyStamp&) const = default;
};

KeyStamp key_stamp(const struct stat& st) {
  KeyStamp s{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino), std::nullopt};
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000)
    s.mtime = std::make_pair(int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
  return s;
}

struct CachedVaultKey {
  Key32 key;
  KeyStamp stamp;
};

std::mutex& key_cache_mutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<std::string, CachedVaultKey>& key_cache() {
  static std::unordered_map<std::string, CachedVaultKey> cache;
  return cache;
}
std::string key_cache_key(const fs::path& p) { return p.lexically_normal().native(); }

void cache_key(const fs::path& path, const Key32& key) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  std::lock_guard lk(key_cache_mutex());
  key_cache().insert_or_assign(key_cache_key(path), CachedVaultKey{key, key_stamp(st)});
}

// At most `cap` bytes from the start of a file of ours (never a link, a FIFO
// or a device), in a buffer that is wiped.
Result<SecureBytes> read_prefix(const fs::path& path, size_t cap) {
  QF_TRY(fd, open_own_file(path));
  SecureBytes buf(cap);
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, buf.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::last_os_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return buf;
}

Error damaged_key(const fs::path& path, uint64_t found) {
  return Error(fmt::format("Vault key file {} is damaged (expected 32 bytes, found {})",
                           quote_str(path.native()), found));
}

// The first key of a vault is put in place with link(), which never replaces:
// of two processes creating it at once, the loser reads the winner's key.
Result<bool> create_key_file(const fs::path& path, const Key32& key) {
  fs::path dir = path.parent_path();
  if (!dir.empty() && !exists_following(dir)) QF_CHECK(ensure_private_dir(dir));
  std::string id = uuid_v4();
  std::erase(id, '-');
  fs::path tmp = join(dir.empty() ? fs::path(".") : dir,
                      fmt::format(".{}.tmp.{}.{}", path.filename().native(), ::getpid(), id));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error(fmt::format("Failed to open temporary file {} with mode 0600", quote_str(tmp.native())),
                 Error::last_os_error());
  (void)::fchmod(fd, 0600);
  auto fail = [&](Error e) -> Result<bool> {
    ::unlink(tmp.c_str());
    return e;
  };
  size_t off = 0;
  while (off < 32) {
    ssize_t n = ::write(fd, key.data() + off, 32 - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = n < 0 ? Error::last_os_error() : Error("failed to write whole buffer");
      ::close(fd);
      return fail(e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = Error::last_os_error();
    ::close(fd);
    return fail(e);
  }
  ::close(fd);
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return false;
    return Error(fmt::format("Failed to put vault key in place at {}", quote_str(path.native())),
                 Error::from_errno(err));
  }
  ::unlink(tmp.c_str());
  // Temporaries of writers killed before this point would keep a key around.
  remove_stale_files(dir.empty() ? fs::path(".") : dir,
                     [&](std::string_view n) { return is_own_temporary_name(n, path.filename().native()); });
  return true;
}

// A missing key is made anew only for a vault without clips: a new key
// would leave every clip sealed under the lost one unreadable for good.
Status refuse_new_key_over_clips(const VaultPaths& paths) {
  auto index = load_vault_index_shared(paths);
  if (!index)
    return Error(fmt::format("Vault key file {} is missing and the index of vault [{}] cannot be read to tell "
                             "whether clips depend on it; no new key was made",
                             quote_str(paths.key_path.native()), paths.mesh),
                 std::move(index).error());
  size_t clips = (*index)->clips.size();
  if (clips == 0) return {};
  return Error(fmt::format("Vault key file {} is missing, and vault [{}] holds {} clip(s) sealed under it. "
                           "No new key was made: restore the key file, or remove the clips with "
                           "'quillfern clear --all' to start over with a new key",
                           quote_str(paths.key_path.native()), paths.mesh, clips));
}

}  // namespace

Status validate_clip_id(std::string_view id) {
  bool bad = id.empty() || id == "." || id == ".." || id.front() == '.' || id.size() > 255;
  for (unsigned char c : id)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) bad = true;
  if (bad) return Error("Invalid clip id");
  return {};
}

bool is_reserved_clip_id(std::string_view id) {
  return id.starts_with("__control__:") || id.starts_with("__binary__:") || id.ends_with(":manifest") ||
         id.find(":chunk:") != std::string_view::npos || id.find('@') != std::string_view::npos;
}

Result<fs::path> clip_blob_path(const fs::path& blobs_dir, std::string_view clip_id) {
  QF_CHECK(validate_clip_id(clip_id));
  return join(blobs_dir, fmt::format("{}.bin", clip_id));
}

uint64_t clip_blob_size(const fs::path& blobs_dir, std::string_view clip_id) {
  auto path = clip_blob_path(blobs_dir, clip_id);
  if (!path) return 0;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

Result<VaultPaths> prepare_vault_paths(std::string_view mesh) {
  return prepare_vault_paths_at(join(resolve_config_dir(), "vault"), mesh);
}

namespace {

// The file names of a mesh's vault, nothing created or changed.
Result<VaultPaths> vault_file_names(const fs::path& vault_dir, std::string_view mesh_name) {
  VaultPaths p;
  p.base_dir = vault_dir;
  // One set of files per mesh whatever the spelling it was named by; the
  // name also arrives from peers and must stay one path component.
  QF_TRY(name, mesh_file_name(mesh_name));
  p.mesh = std::move(name);
  p.blobs_dir = join(p.base_dir, "blobs");
  if (p.mesh == "default") {
    fs::path current = join(p.base_dir, "index-default.json"), legacy = join(p.base_dir, "index.json");
    p.index_path = !exists_following(current) && exists_following(legacy) ? legacy : current;
    fs::path key = join(p.base_dir, "vault-default.key"), legacy_key = join(p.base_dir, "vault.key");
    p.key_path = !exists_following(key) && exists_following(legacy_key) ? legacy_key : key;
  } else {
    p.index_path = join(p.base_dir, fmt::format("index-{}.json", p.mesh));
    p.key_path = join(p.base_dir, fmt::format("vault-{}.key", p.mesh));
  }
  return p;
}

}  // namespace

Result<VaultPaths> prepare_vault_paths_at(const fs::path& vault_dir, std::string_view mesh_name) {
  QF_TRY(p, vault_file_names(vault_dir, mesh_name));
  if (auto s = ensure_private_dir(p.base_dir); !s)
    return Error(fmt::format("Failed to create vault base directory: {}", quote_str(p.base_dir.native())), s.error());
  if (auto s = ensure_private_dir(p.blobs_dir); !s)
    return Error(fmt::format("Failed to create vault blobs directory: {}", quote_str(p.blobs_dir.native())),
                 s.error());
  migrate_legacy_pinned_store(p);
  // A key rotation that was killed is finished or undone before anything
  // reads this vault: every clip opens wherever it stopped.
  QF_CHECK(heal_interrupted_rotation(p));
  QF_CHECK(ensure_vault_index_file(p));
  adopt_other_mesh_spellings(p);
  return p;
}

void migrate_legacy_pinned_store(const VaultPaths& paths) {
  fs::path pinned = join(paths.base_dir, "pinned");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(pinned, ec))) return;
  fs::path legacy_index = join(pinned, "index.json");
  if (exists_following(legacy_index) && !exists_following(paths.index_path))
    (void)::rename(legacy_index.c_str(), paths.index_path.c_str());
  fs::path legacy_blobs = join(pinned, "blobs");
  if (fs::is_directory(legacy_blobs, ec)) {
    for (auto it = fs::directory_iterator(legacy_blobs, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      fs::path to = join(paths.blobs_dir, it->path().filename().native());
      struct stat st;
      if (::lstat(to.c_str(), &st) != 0) (void)::rename(it->path().c_str(), to.c_str());
    }
    (void)::rmdir(legacy_blobs.c_str());
  }
  // What could not be moved (an older index beside a current one, blobs
  // whose names were taken) is set aside, never deleted.
  if (::rmdir(pinned.c_str()) != 0) {
    fs::path aside = join(paths.base_dir, fmt::format("pinned.migrated-{}", now_ms()));
    (void)::rename(pinned.c_str(), aside.c_str());
  }
}

Status ensure_vault_index_file(const VaultPaths& paths) {
  if (exists_following(paths.index_path)) return {};
  QF_TRY(lock, lock_vault_index(paths));
  if (exists_following(paths.index_path)) return {};
  // A journal left without its index is taken in, never dropped.
  QF_TRY(index, load_vault_index(paths));
  return save_vault_index(paths, std::move(index));
}

namespace {

// The key of an existing key file (cached by its stamp).
Result<Key32> read_key_file(const fs::path& path, const struct stat& st) {
  KeyStamp stamp = key_stamp(st);
  {
    std::lock_guard lk(key_cache_mutex());
    auto it = key_cache().find(key_cache_key(path));
    if (it != key_cache().end() && it->second.stamp == stamp) return it->second.key;
  }
  // A damaged key is refused, never replaced: replacing it would make
  // every clip sealed under the lost key unreadable for good.
  if (st.st_size != 32) return damaged_key(path, static_cast<uint64_t>(st.st_size));
  auto bytes = read_prefix(path, 33);
  if (!bytes)
    return Error(fmt::format("Failed to read vault key {}", quote_str(path.native())), std::move(bytes).error());
  if (bytes->size() != 32) return damaged_key(path, bytes->size());
  Key32 key = *key_from_bytes(as_view(*bytes));
  std::lock_guard lk(key_cache_mutex());
  key_cache().insert_or_assign(key_cache_key(path), CachedVaultKey{key, stamp});
  return key;
}

}  // namespace

Result<Key32> load_or_create_vault_key(const VaultPaths& paths) {
  const fs::path& path = paths.key_path;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    int found = ::stat(path.c_str(), &st);
    if (found != 0 && errno != ENOENT)
      return Error(fmt::format("Failed to read vault key {}", quote_str(path.native())), Error::last_os_error());
    if (found == 0) return read_key_file(path, st);
    if (auto refused = refuse_new_key_over_clips(paths); !refused) {
      // Clips stored since the look above came with a key made meanwhile.
      if (::stat(path.c_str(), &st) == 0) continue;
      return std::move(refused).error();
    }
    Key32 key;
    random_bytes(key.data(), 32);
    QF_TRY(created, create_key_file(path, key));
    if (created) {
      cache_key(path, key);
      return key;
    }
    // Another process created it first: use that key.
  }
  return Error(fmt::format("Failed to load vault key {}", quote_str(path.native())));
}

std::optional<Key32> read_existing_vault_key(std::string_view mesh) {
  auto paths = vault_file_names(join(resolve_config_dir(), "vault"), mesh);
  if (!paths) return std::nullopt;
  // A killed rotation's key file holds the key its settling may replace:
  // settled first, as any opening of the vault does.
  if (!heal_interrupted_rotation(*paths)) return std::nullopt;
  struct stat st;
  if (::stat(paths->key_path.c_str(), &st) != 0) return std::nullopt;
  auto key = read_key_file(paths->key_path, st);
  if (!key) return std::nullopt;
  return std::move(key).value();
}

fs::path keyring_path(const VaultPaths& paths) {
  if (paths.mesh == "default") return join(paths.base_dir, "vault-default.keyring");
  return join(paths.base_dir, fmt::format("vault-{}.keyring", paths.mesh));
}

std::vector<Key32> read_keyring_keys(const VaultPaths& paths) {
  std::vector<fs::path> files{keyring_path(paths)};
  if (paths.mesh == "default") files.push_back(join(paths.base_dir, "vault.keyring"));
  std::vector<Key32> keys;
  for (const auto& f : files) {
    auto bytes = read_prefix(f, 16 * 32);
    if (!bytes) continue;
    for (size_t off = 0; off + 32 <= bytes->size(); off += 32) {
      Key32 k = *key_from_bytes(as_view(*bytes).substr(off, 32));
      bool dup = false;
      for (const auto& have : keys) dup |= have.equals(k);  // no early exit: constant time per key
      if (!dup) keys.push_back(k);
    }
  }
  return keys;
}

void push_key_into_keyring(const VaultPaths& paths, const Key32& key) {
  std::vector<Key32> list{key};
  for (const auto& k : read_keyring_keys(paths)) {
    if (list.size() >= 8) break;
    if (!k.equals(key)) list.push_back(k);
  }
  SecureBytes buf;
  buf.reserve(list.size() * 32);
  for (const auto& k : list) buf.insert(buf.end(), k.bytes.begin(), k.bytes.end());
  (void)write_file_atomic_0600(keyring_path(paths), as_view(buf));
  if (paths.mesh == "default") (void)write_file_atomic_0600(join(paths.base_dir, "vault.keyring"), as_view(buf));
}

void evict_cached_vault_key(const fs::path& key_path) {
  std::lock_guard lk(key_cache_mutex());
  key_cache().erase(key_cache_key(key_path));
}

namespace {

// A key file's key; nothing when there is no file, an error when there is one
// that is not a usable key (such a vault is left as it is).
Result<std::optional<Key32>> key_in_file(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Key32>();
    return Error::last_os_error();
  }
  if (st.st_size != 32) return damaged_key(path, static_cast<uint64_t>(st.st_size));
  QF_TRY(bytes, read_prefix(path, 33));
  if (bytes.size() != 32) return damaged_key(path, bytes.size());
  return std::optional<Key32>(*key_from_bytes(as_view(bytes)));
}

// Appends to the keyring the keys it lacks, behind the ones it has (at most
// the 16 a read takes): the keys that open what was merged in, while the
// mesh's own older keys keep their places.
void append_to_keyring(const VaultPaths& paths, const std::vector<Key32>& more) {
  std::vector<Key32> list = read_keyring_keys(paths);
  bool changed = false;
  for (const auto& k : more) {
    bool have = false;
    for (const auto& h : list) have |= h.equals(k);
    if (!have && list.size() < 16) {
      list.push_back(k);
      changed = true;
    }
  }
  if (!changed) return;
  SecureBytes buf;
  buf.reserve(list.size() * 32);
  for (const auto& k : list) buf.insert(buf.end(), k.bytes.begin(), k.bytes.end());
  (void)write_file_atomic_0600(keyring_path(paths), as_view(buf));
  if (paths.mesh == "default") (void)write_file_atomic_0600(join(paths.base_dir, "vault.keyring"), as_view(buf));
}

std::vector<std::string> other_spellings(const VaultPaths& paths) {
  std::vector<std::string> names;
  for (auto [prefix, suffix] : {std::pair{"index-", ".json"}, {"vault-", ".key"}, {"vault-", ".keyring"}})
    for (auto& x : mesh_name_spellings_in(paths.base_dir, prefix, suffix, paths.mesh))
      if (std::find(names.begin(), names.end(), x) == names.end()) names.push_back(std::move(x));
  std::sort(names.begin(), names.end());
  return names;
}

// The vault of one other spelling X into the mesh's own, both indexes locked.
// False when it is left as it was (a key or index that does not read, a save
// that failed).
bool adopt_spelling(const VaultPaths& paths, const std::string& x) {
  VaultPaths other = paths;
  other.mesh = x;
  other.index_path = join(paths.base_dir, fmt::format("index-{}.json", x));
  other.key_path = join(paths.base_dir, fmt::format("vault-{}.key", x));
  // A rotation killed under that spelling is settled first, as opening it
  // would: its key file may hold a key the settling replaces, and its clips
  // may open only once it is undone.
  if (!heal_interrupted_rotation(other)) return false;
  auto other_lock = lock_vault_index(other);
  if (!other_lock) return false;
  auto own_key = key_in_file(paths.key_path);
  auto their_key = key_in_file(other.key_path);
  if (!own_key || !their_key) return false;
  auto own = load_vault_index(paths);
  if (!own) return false;
  VaultIndex theirs;
  if (exists_following(other.index_path)) {
    auto loaded = load_vault_index_file_strict(other.index_path);
    if (!loaded) return false;
    theirs = **loaded;
  }
  std::vector<Key32> their_keys;
  if (*their_key) their_keys.push_back(**their_key);
  for (auto& k : read_keyring_keys(other)) their_keys.push_back(std::move(k));

  // The key stays the mesh's own, which pairing and every lower-case command
  // used; only a mesh that sealed nothing under its key takes the key the
  // other spelling sealed clips under. The key that gives way is kept aside.
  const std::string aside_suffix = fmt::format(".merged-{}", now_ms());
  bool take_theirs = *their_key && (!*own_key || (own->clips.empty() && !theirs.clips.empty()));
  if (take_theirs && *own_key && !(*own_key)->equals(**their_key)) {
    fs::path aside = paths.key_path;
    aside += aside_suffix;
    if (::link(paths.key_path.c_str(), aside.c_str()) != 0) return false;
  }
  if (take_theirs) {
    if (!write_file_atomic_0600(paths.key_path, (*their_key)->view()).ok()) return false;
    if (paths.mesh == "default")
      for (const char* name : {"vault.key", "vault-default.key"}) {
        fs::path twin = join(paths.base_dir, name);
        if (twin != paths.key_path && exists_following(twin)) (void)write_file_atomic_0600(twin, (*their_key)->view());
        evict_cached_vault_key(twin);
      }
    evict_cached_vault_key(paths.key_path);
    std::vector<Key32> rest(their_keys.begin() + 1, their_keys.end());
    if (*own_key) rest.push_back(**own_key);
    append_to_keyring(paths, rest);
  } else {
    append_to_keyring(paths, their_keys);
  }

  // Clips the mesh already holds, or deleted, stay as the mesh has them.
  bool changed = false;
  for (auto& [id, e] : theirs.clips) {
    if (own->clips.count(id) || own->tombstones.count(id)) continue;
    own->clips.emplace(id, std::move(e));
    changed = true;
  }
  for (const auto& [id, at] : theirs.tombstones) {
    if (own->clips.count(id)) continue;
    auto [it, added] = own->tombstones.emplace(id, at);
    if (!added && it->second < at) it->second = at;
    changed |= added;
  }
  if (changed && !save_vault_index(paths, std::move(*own)).ok()) return false;
  for (const fs::path& f : {other.index_path, index_journal_path(other.index_path), other.key_path, keyring_path(other)}) {
    fs::path aside = f;
    aside += aside_suffix;
    if (exists_following(f)) (void)::rename(f.c_str(), aside.c_str());
  }
  (void)::unlink((other.index_path.native() + ".lock").c_str());
  remove_index_snapshots(other.index_path);
  return true;
}

}  // namespace

void adopt_other_mesh_spellings(const VaultPaths& paths) {
  if (other_spellings(paths).empty()) return;
  auto lock = lock_vault_index(paths);
  if (!lock) return;
  for (const auto& x : other_spellings(paths)) (void)adopt_spelling(paths, x);
}

}  // namespace qf::vault
