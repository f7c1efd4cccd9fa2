#include "core/vault/rotation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/vault/index.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/reseal.hpp"
#include "core/vault/seal.hpp"

#include <sodium.h>

namespace qf::vault {

namespace {

constexpr std::string_view kRotTag = ".bin.rot.";
constexpr std::string_view kBakTag = ".bin.bak.";

std::string random_token() {
  std::string t = uuid_v4();
  std::erase(t, '-');
  return t;
}

bool keyring_holds(const VaultPaths& paths, const Key32& key) {
  for (const auto& k : read_keyring_keys(paths))
    if (k.equals(key)) return true;
  return false;
}

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Calls `fn(name, clip id)` for each file of the blob directory named
// ".<clip id><tag><token>" (any token when `token` is empty). `fn` may rename
// or remove the entry it is given; nothing is collected first, so the cost
// in memory does not grow with the vault.
void for_each_leftover(const VaultPaths& paths, std::string_view tag, std::string_view token,
                       const std::function<void(const std::string& name, const std::string& clip_id)>& fn) {
  DIR* d = ::opendir(paths.blobs_dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with('.')) continue;
    auto at = n.find(tag);
    if (at == std::string_view::npos || at < 2) continue;
    if (!token.empty() && n.substr(at + tag.size()) != token) continue;
    fn(std::string(n), std::string(n.substr(1, at - 1)));
  }
  ::closedir(d);
}

// ".<index file name><suffix>": the index's companions. Appended piece by
// piece (GCC 12 warns wrongly on "." + a temporary string).
std::string hidden_index_name(const VaultPaths& paths, std::string_view suffix) {
  std::string name = ".";
  name += paths.index_path.filename().native();
  name += suffix;
  return name;
}

// The index as it was before a rotation saved over it, under a second name
// until the key file is written.
fs::path index_backup(const VaultPaths& paths, std::string_view token) {
  return paths.index_path.parent_path() / hidden_index_name(paths, kBakTag.substr(4)).append(token);
}

void remove_index_backups(const VaultPaths& paths) {
  std::string prefix = hidden_index_name(paths, kBakTag.substr(4));
  DIR* d = ::opendir(paths.index_path.parent_path().c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with(prefix))
      (void)::unlinkat(::dirfd(d), e->d_name, 0);
  ::closedir(d);
}

bool sync_dir(const fs::path& dir) {
  OwnedFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d.fd >= 0 && ::fsync(d.fd) == 0;
}

// The mark of a rotation under way, beside the index: its token and the
// fingerprint of its new key (which the keyring holds before any blob
// changes). Present from before the first temporary until everything of the
// rotation is cleaned up.
fs::path rotation_mark(const VaultPaths& paths) {
  return paths.index_path.parent_path() / hidden_index_name(paths, ".rotating");
}

std::string key_fingerprint(const Key32& key) {
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, key.data(), 32, nullptr, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct RotationMark {
  std::string token;
  std::string fingerprint;
};

std::optional<RotationMark> read_rotation_mark(const VaultPaths& paths) {
  auto text = read_own_file_capped(rotation_mark(paths), 4096);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  auto nl = t.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  RotationMark m{std::string(trim(t.substr(0, nl))), std::string(trim(t.substr(nl + 1)))};
  // A token names files: only what random_token makes.
  if (m.token.size() != 32) return std::nullopt;
  for (char c : m.token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return m;
}

void remove_rotation_mark(const VaultPaths& paths) {
  (void)::unlink(rotation_mark(paths).c_str());
  sync_dir(paths.index_path.parent_path());
}

// The default mesh's key has two file names: the other one follows.
void write_other_key_names(const VaultPaths& paths, const Key32& key) {
  evict_cached_vault_key(paths.key_path);
  if (paths.mesh == "default") {
    for (const char* name : {"vault.key", "vault-default.key"}) {
      fs::path other = paths.base_dir / name;
      evict_cached_vault_key(other);
      if (other != paths.key_path) (void)write_file_atomic_0600(other, key.view());
    }
  }
}

// The key file's key first, then the keyring's: the keys a clip may be
// sealed under, read once.
std::vector<Key32> candidate_keys(const VaultPaths& paths) {
  std::vector<Key32> keys;
  if (auto k = load_or_create_vault_key(paths)) keys.push_back(*k);
  for (auto& k : read_keyring_keys(paths)) {
    bool seen = false;
    for (const auto& have : keys) seen |= have.equals(k);
    if (!seen) keys.push_back(k);
  }
  return keys;
}

struct OpenBlob {
  std::optional<OwnedFd> fd;
  uint64_t size = 0;
};

OpenBlob open_blob(const VaultPaths& paths, const std::string& clip_id) {
  OpenBlob b;
  auto path = clip_blob_path(paths.blobs_dir, clip_id);
  if (!path) return b;
  auto fd = open_own_file(*path);
  if (!fd) return b;
  b.fd.emplace(*fd);
  struct stat st;
  if (::fstat(*fd, &st) != 0) b.fd.reset();
  b.size = static_cast<uint64_t>(st.st_size);
  return b;
}

// Whether the blob is a placeholder (placeholder.hpp) that one of `keys`
// opens with the clip's indexed nonce, in either form. Its own key, not the
// mesh key, seals this build's form, so the checks below would miss it.
bool is_stored_placeholder(const OpenBlob& b, const StoredClipEntry& e, const std::vector<Key32>& keys) {
  if (!b.fd || !is_placeholder_size(b.size, e.payload_size_bytes)) return false;
  std::string sealed(kPlaceholderSealedBytes, '\0');
  if (::pread(b.fd->fd, sealed.data(), sealed.size(), 0) != static_cast<ssize_t>(sealed.size())) return false;
  for (const auto& k : keys)
    if (opens_as_stored_placeholder(k, sealed, e.nonce)) return true;
  return false;
}

// Whether the clip's blob opens with its indexed nonce under any of `keys`,
// read a piece at a time.
bool blob_opens(const VaultPaths& paths, const StoredClipEntry& e, const std::vector<Key32>& keys) {
  OpenBlob b = open_blob(paths, e.clip_id);
  if (!b.fd) return false;
  for (const auto& k : keys)
    if (sealed_file_opens(b.fd->fd, b.size, k, e.nonce)) return true;
  return is_stored_placeholder(b, e, keys);
}

enum class Reseal { kDone, kSkipped, kFailed };

// The clip's blob sealed under `new_key` and `nonce` into `temporary`, a
// piece at a time. Skipped (the clip keeps its blob and nonce) when the blob
// is missing or opens under none of `keys`.
Reseal reseal_clip(const VaultPaths& paths, const StoredClipEntry& e, const std::vector<Key32>& keys,
                   const Key32& new_key, const std::string& nonce, const fs::path& temporary) {
  OpenBlob b = open_blob(paths, e.clip_id);
  if (!b.fd || e.nonce.size() != kNonceBytes || keys.empty()) return Reseal::kSkipped;
  if (is_stored_placeholder(b, e, keys)) {
    // Sealed afresh as this build seals a placeholder, whichever form it
    // was stored in: no earlier form outlives a rotation.
    auto fresh = seal_remote_placeholder(new_key, nonce);
    if (!fresh) return Reseal::kFailed;
    OwnedFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0 || !write_all_fd(out.fd, *fresh)) return Reseal::kFailed;
    return Reseal::kDone;
  }
  // Usually the key file's key opens it; another key is looked for by a
  // check that writes nothing.
  const Key32* key = &keys.front();
  if (!sealed_file_opens(b.fd->fd, b.size, *key, e.nonce)) {
    key = nullptr;
    for (size_t i = 1; i < keys.size() && !key; ++i)
      if (sealed_file_opens(b.fd->fd, b.size, keys[i], e.nonce)) key = &keys[i];
    if (!key) return Reseal::kSkipped;
  }
  OwnedFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return Reseal::kFailed;
  switch (reseal_file(b.fd->fd, b.size, *key, e.nonce, out.fd, new_key, nonce)) {
    case ResealResult::kResealed: return Reseal::kDone;
    case ResealResult::kNotOpened: (void)::unlink(temporary.c_str()); return Reseal::kSkipped;
    case ResealResult::kWriteFailed: break;
  }
  return Reseal::kFailed;
}

// Puts back every original this rotation replaced and removes its
// temporaries. A kept original not yet renamed over is the blob itself
// (one file, two names): the rename then changes nothing and the second name
// goes.
void undo_blobs(const VaultPaths& paths, std::string_view token) {
  for_each_leftover(paths, kBakTag, token, [&](const std::string& name, const std::string& id) {
    fs::path backup = paths.blobs_dir / name;
    if (auto blob = clip_blob_path(paths.blobs_dir, id)) (void)::rename(backup.c_str(), blob->c_str());
    (void)::unlink(backup.c_str());
  });
  for_each_leftover(paths, kRotTag, token,
                    [&](const std::string& name, const std::string&) { (void)::unlink((paths.blobs_dir / name).c_str()); });
}

fs::path temporary_of(const VaultPaths& paths, const std::string& id, std::string_view token) {
  return paths.blobs_dir / ("." + id + std::string(kRotTag) + std::string(token));
}
fs::path backup_of(const VaultPaths& paths, const std::string& id, std::string_view token) {
  return paths.blobs_dir / ("." + id + std::string(kBakTag) + std::string(token));
}

}  // namespace

namespace {

// A killed rotation whose mark says which: finished when its index was saved
// (the point after which the re-sealed blobs are the clips), else undone.
void settle_marked_rotation(const VaultPaths& paths, const RotationMark& mark) {
  const fs::path kept_index = index_backup(paths, mark.token);
  struct stat now {}, kept {};
  const bool have_kept = ::lstat(kept_index.c_str(), &kept) == 0;
  std::optional<Key32> current;
  if (auto k = load_or_create_vault_key(paths)) current = *k;
  std::optional<Key32> new_key;
  if (current && key_fingerprint(*current) == mark.fingerprint) new_key = *current;
  for (auto& k : read_keyring_keys(paths))
    if (!new_key && key_fingerprint(k) == mark.fingerprint) new_key = k;
  bool saved;
  if (have_kept) {
    // The kept index is a second name of the old one until a save replaces it.
    saved = ::lstat(paths.index_path.c_str(), &now) == 0 && (now.st_ino != kept.st_ino || now.st_dev != kept.st_dev);
  } else {
    // Never got to the index, or finished the key file and cleaned up after.
    saved = current && new_key && current->equals(*new_key);
  }
  if (saved && new_key) {
    if (!current || !current->equals(*new_key)) {
      // On failure the mark stays: the next opening tries again.
      if (!write_file_atomic_0600(paths.key_path, new_key->view())) return;
      write_other_key_names(paths, *new_key);
      if (current) push_key_into_keyring(paths, *current);
    }
    for_each_leftover(paths, kBakTag, mark.token,
                      [&](const std::string& name, const std::string&) { (void)::unlink((paths.blobs_dir / name).c_str()); });
    for_each_leftover(paths, kRotTag, mark.token,
                      [&](const std::string& name, const std::string&) { (void)::unlink((paths.blobs_dir / name).c_str()); });
    (void)::unlink(kept_index.c_str());
  } else {
    // The index first, as a failed rotation does: with the old one back the
    // kept originals are the clips again.
    if (saved && have_kept) (void)::rename(kept_index.c_str(), paths.index_path.c_str());
    undo_blobs(paths, mark.token);
    sync_dir(paths.blobs_dir);
    (void)::unlink(kept_index.c_str());
  }
  remove_rotation_mark(paths);
}

}  // namespace

bool rotation_marked(const VaultPaths& paths) {
  struct stat st;
  return ::lstat(rotation_mark(paths).c_str(), &st) == 0;
}

Status heal_interrupted_rotation(const VaultPaths& paths) {
  if (!rotation_marked(paths)) return {};
  QF_TRY(lock, lock_vault_index(paths));
  // A rotation that was running holds the lock until it is done: once we
  // have it, a mark still there was left by one that was killed.
  if (rotation_marked(paths)) recover_interrupted_rotation(paths);
  return {};
}

void recover_interrupted_rotation(const VaultPaths& paths) {
  if (rotation_marked(paths)) {
    if (auto mark = read_rotation_mark(paths)) settle_marked_rotation(paths, *mark);
    else remove_rotation_mark(paths);  // unreadable: the sweep below decides blob by blob
  }
  // The index as it is now decides: a killed rotation either saved it
  // (re-sealed blobs open with it) or did not (their originals do).
  //
  // The blob folder is shared by every mesh, and another mesh's rotation may
  // be running beside us under its own lock: only leftovers of clips this
  // index lists are ours to settle. An index that does not read settles none.
  auto index = load_vault_index_shared(paths);
  if (index) {
    std::vector<Key32> keys;
    bool keys_read = false;
    for_each_leftover(paths, kBakTag, {}, [&](const std::string& name, const std::string& id) {
      auto it = (*index)->clips.find(id);
      if (it == (*index)->clips.end()) return;
      fs::path backup = paths.blobs_dir / name;
      if (!keys_read) {
        keys = candidate_keys(paths);
        keys_read = true;
      }
      if (!blob_opens(paths, it->second, keys))
        if (auto blob = clip_blob_path(paths.blobs_dir, id)) (void)::rename(backup.c_str(), blob->c_str());
      (void)::unlink(backup.c_str());
    });
    for_each_leftover(paths, kRotTag, {}, [&](const std::string& name, const std::string& id) {
      if ((*index)->clips.contains(id)) (void)::unlink((paths.blobs_dir / name).c_str());
    });
  }
  remove_index_backups(paths);
}

Result<RotationOutcome> rotate_vault_key(const VaultPaths& paths, const Key32& new_key, const RotationFault& fault) {
  auto fails = [&](RotationStep s, size_t n) { return fault && fault(s, n); };
  QF_TRY(lock, lock_vault_index(paths));
  recover_interrupted_rotation(paths);
  // The rotation keeps, and may put back, the index file alone: the
  // journal's clips go into it first.
  QF_CHECK(fold_vault_index_journal(paths));

  // An index that exists but does not read is never replaced by one that
  // lacks its entries.
  struct stat st;
  bool index_exists = ::lstat(paths.index_path.c_str(), &st) == 0;
  if (index_exists && !load_vault_index_file_strict(paths.index_path))
    return Error("The clip index does not read; the key was not rotated");
  QF_TRY(current, load_or_create_vault_key(paths));
  if (current.equals(new_key)) return RotationOutcome::kSameKey;
  // The one copy of the index this rotation holds: nonces change in place.
  QF_TRY(index, load_vault_index(paths));

  // Both keys on disk before any blob changes: whatever happens next, a
  // blob sealed under either one opens.
  if (fails(RotationStep::kKeyring, 0)) return Error("keyring write failed");
  push_key_into_keyring(paths, new_key);
  push_key_into_keyring(paths, current);
  if (!keyring_holds(paths, new_key) || !keyring_holds(paths, current)) return Error("keyring write failed");
  const std::vector<Key32> keys = candidate_keys(paths);

  const std::string token = random_token();
  // Marked before any blob changes, so that whatever stops this process
  // from here on is settled by the next opening of the vault.
  if (auto s = write_file_atomic_0600(rotation_mark(paths), token + "\n" + key_fingerprint(new_key) + "\n"); !s)
    return Error("marking the rotation failed", std::move(s).error());
  auto give_up = [&](std::string why) -> Error {
    undo_blobs(paths, token);
    remove_rotation_mark(paths);
    return Error(std::move(why));
  };
  // One clip at a time, in the index's own order (which does not change
  // while only nonces do); a bit per clip says which were re-sealed.
  std::vector<bool> resealed(index.clips.size(), false);
  size_t at = 0, n = 0;
  for (auto& [id, e] : index.clips) {
    std::string nonce = generate_aead_nonce();
    Reseal r = reseal_clip(paths, e, keys, new_key, nonce, temporary_of(paths, id, token));
    size_t here = at++;
    if (r == Reseal::kSkipped) continue;  // keeps its old blob and nonce
    if (r == Reseal::kFailed || fails(RotationStep::kSealTemporary, n)) return give_up("writing a re-sealed clip failed");
    e.nonce = std::move(nonce);
    // Digests are keyed by the vault key: under the new one a store finds
    // this clip's again when it next opens it.
    e.content_digest.clear();
    resealed[here] = true;
    ++n;
  }
  // One flush for all the temporaries before any of them takes a blob's
  // place, rather than one per clip.
  if (n != 0) {
    OwnedFd d(::open(paths.blobs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0 || ::syncfs(d.fd) != 0) return give_up("flushing the re-sealed clips failed");
  }

  // The originals stay reachable under a second name until the index that
  // names the new nonces is saved.
  auto each_resealed = [&](const std::function<bool(const std::string& id, size_t i)>& step) {
    size_t i = 0, k = 0;
    for (const auto& [id, e] : index.clips)
      if (resealed[k++] && !step(id, i++)) return false;
    return true;
  };
  bool kept = each_resealed([&](const std::string& id, size_t i) {
    auto blob = clip_blob_path(paths.blobs_dir, id);
    return blob && !fails(RotationStep::kBackup, i) &&
           ::link(blob->c_str(), backup_of(paths, id, token).c_str()) == 0;
  });
  if (!kept) return give_up("keeping an original blob failed");
  bool placed = each_resealed([&](const std::string& id, size_t i) {
    auto blob = clip_blob_path(paths.blobs_dir, id);
    return blob && !fails(RotationStep::kRename, i) &&
           ::rename(temporary_of(paths, id, token).c_str(), blob->c_str()) == 0;
  });
  if (!placed) return give_up("putting a re-sealed clip in place failed");
  // The renames are on disk before an index that relies on them.
  if (n != 0 && !sync_dir(paths.blobs_dir)) return give_up("flushing the blob directory failed");
  resealed = {};

  const fs::path old_index = index_backup(paths, token);
  bool saved = false;
  if (!(index.clips.empty() && !index_exists)) {
    if (fails(RotationStep::kIndex, 0)) return give_up("saving the index failed");
    if (index_exists && ::link(paths.index_path.c_str(), old_index.c_str()) != 0)
      return give_up("keeping the index failed");
    if (!save_vault_index(paths, std::move(index)).ok()) {
      (void)::unlink(old_index.c_str());
      return give_up("saving the index failed");
    }
    saved = true;
  }
  if (fails(RotationStep::kKeyFile, 0) || !write_file_atomic_0600(paths.key_path, new_key.view()).ok()) {
    // The index first: with it back, every re-sealed blob fails its indexed
    // nonce and a crash from here on is undone from the kept originals.
    if (saved) {
      if (index_exists)
        (void)::rename(old_index.c_str(), paths.index_path.c_str());
      else
        (void)::unlink(paths.index_path.c_str());
    }
    undo_blobs(paths, token);
    evict_cached_vault_key(paths.key_path);
    remove_rotation_mark(paths);
    return Error("writing the key file failed");
  }
  if (fails(RotationStep::kCleanup, 0)) {
    evict_cached_vault_key(paths.key_path);
    return RotationOutcome::kRotated;
  }
  (void)::unlink(old_index.c_str());
  write_other_key_names(paths, new_key);
  for_each_leftover(paths, kBakTag, token,
                    [&](const std::string& name, const std::string&) { (void)::unlink((paths.blobs_dir / name).c_str()); });
  // The previous key first in the keyring.
  push_key_into_keyring(paths, current);
  remove_rotation_mark(paths);
  return RotationOutcome::kRotated;
}

}  // namespace qf::vault
