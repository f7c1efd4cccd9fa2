#include "core/vault/rotation.hpp"

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/vault/index.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"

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

// Files of the blob directory named ".<clip id><tag><token>".
struct Leftover {
  std::string name, clip_id;
};

std::vector<Leftover> leftovers(const VaultPaths& paths, std::string_view tag) {
  std::vector<Leftover> out;
  DIR* d = ::opendir(paths.blobs_dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with('.')) continue;
    auto at = n.find(tag);
    if (at == std::string_view::npos || at < 2) continue;
    out.push_back({std::string(n), std::string(n.substr(1, at - 1))});
  }
  ::closedir(d);
  return out;
}

bool opens(const VaultPaths& paths, const StoredClipEntry& e) {
  auto r = decrypt_clip_blob(paths, e);
  return r && *r;
}

struct Resealed {
  std::string clip_id;
  fs::path temporary, backup, blob;
  bool backed_up = false, renamed = false;
};

void undo(const VaultPaths& paths, std::vector<Resealed>& done) {
  for (auto& r : done) {
    if (r.renamed && r.backed_up) (void)::rename(r.backup.c_str(), r.blob.c_str());
    (void)::unlink(r.temporary.c_str());
    (void)::unlink(r.backup.c_str());
  }
  (void)paths;
}

}  // namespace

void recover_interrupted_rotation(const VaultPaths& paths) {
  auto index = load_vault_index(paths);
  for (const auto& b : leftovers(paths, kBakTag)) {
    fs::path backup = paths.blobs_dir / b.name;
    if (index) {
      auto it = index->clips.find(b.clip_id);
      if (it != index->clips.end() && !opens(paths, it->second)) {
        if (auto blob = clip_blob_path(paths.blobs_dir, b.clip_id)) {
          (void)::rename(backup.c_str(), blob->c_str());
          continue;
        }
      }
    }
    (void)::unlink(backup.c_str());
  }
  for (const auto& t : leftovers(paths, kRotTag)) (void)::unlink((paths.blobs_dir / t.name).c_str());
}

Result<RotationOutcome> rotate_vault_key(const VaultPaths& paths, const Key32& new_key, const RotationFault& fault) {
  auto fails = [&](RotationStep s, size_t n) { return fault && fault(s, n); };
  QF_TRY(lock, lock_vault_index(paths));
  recover_interrupted_rotation(paths);

  // An index that exists but does not read is never replaced by one that
  // lacks its entries.
  std::error_code ec;
  bool index_exists = fs::exists(paths.index_path, ec);
  if (index_exists) {
    QF_TRY(text, read_file_capped(paths.index_path, MAX_VAULT_INDEX_BYTES));
    if (!parse_vault_index(text)) return Error("The clip index does not read; the key was not rotated");
  }
  QF_TRY(current, load_or_create_vault_key(paths));
  if (current.equals(new_key)) return RotationOutcome::kSameKey;
  QF_TRY(index, load_vault_index(paths));
  VaultIndex original = index;

  // Both keys on disk before any blob changes: whatever happens next, a
  // blob sealed under either one opens.
  if (fails(RotationStep::kKeyring, 0)) return Error("keyring write failed");
  push_key_into_keyring(paths, new_key);
  push_key_into_keyring(paths, current);
  if (!keyring_holds(paths, new_key) || !keyring_holds(paths, current)) return Error("keyring write failed");

  std::string token = random_token();
  std::vector<Resealed> done;
  auto give_up = [&](std::string why) -> Error {
    undo(paths, done);
    return Error(std::move(why));
  };
  std::vector<StoredClipEntry> list;
  if (auto l = list_vault_clips_newest_first(paths)) list = std::move(l).value();
  size_t n = 0;
  for (const auto& e : list) {
    auto plain = decrypt_clip_blob(paths, e);
    if (!plain || !*plain) continue;  // keeps its old blob and nonce
    Resealed r;
    r.clip_id = e.clip_id;
    QF_TRY(blob, clip_blob_path(paths.blobs_dir, e.clip_id));
    r.blob = blob;
    r.temporary = paths.blobs_dir / ("." + e.clip_id + std::string(kRotTag) + token);
    r.backup = paths.blobs_dir / ("." + e.clip_id + std::string(kBakTag) + token);
    std::string nonce = generate_aead_nonce();
    auto sealed = encrypt_chacha20_poly1305(new_key, as_view(**plain), nonce);
    drop_zeroizing_bytes(**plain);
    if (!sealed || fails(RotationStep::kSealTemporary, n)) return give_up("sealing a clip failed");
    done.push_back(r);
    if (!write_file_atomic_0600(r.temporary, *sealed).ok()) return give_up("writing a re-sealed clip failed");
    index.clips[e.clip_id].nonce = nonce;
    ++n;
  }

  // The originals stay reachable under a second name until the index that
  // names the new nonces is saved.
  for (size_t i = 0; i < done.size(); ++i) {
    auto& r = done[i];
    if (fails(RotationStep::kBackup, i) || ::link(r.blob.c_str(), r.backup.c_str()) != 0)
      return give_up("keeping an original blob failed");
    r.backed_up = true;
  }
  for (size_t i = 0; i < done.size(); ++i) {
    auto& r = done[i];
    if (fails(RotationStep::kRename, i) || ::rename(r.temporary.c_str(), r.blob.c_str()) != 0)
      return give_up("putting a re-sealed clip in place failed");
    r.renamed = true;
  }
  if (!(index.clips.empty() && !index_exists)) {
    if (fails(RotationStep::kIndex, 0) || !save_vault_index(paths, index).ok()) return give_up("saving the index failed");
  }
  if (fails(RotationStep::kKeyFile, 0) || !write_file_atomic_0600(paths.key_path, new_key.view()).ok()) {
    undo(paths, done);
    (void)save_vault_index(paths, original);
    evict_cached_vault_key(paths.key_path);
    return Error("writing the key file failed");
  }
  evict_cached_vault_key(paths.key_path);
  if (paths.mesh == "default") {
    for (const char* name : {"vault.key", "vault-default.key"}) {
      fs::path other = paths.base_dir / name;
      evict_cached_vault_key(other);
      if (other != paths.key_path) (void)write_file_atomic_0600(other, new_key.view());
    }
  }
  for (auto& r : done) (void)::unlink(r.backup.c_str());
  // The previous key first in the keyring.
  push_key_into_keyring(paths, current);
  return RotationOutcome::kRotated;
}

}  // namespace qf::vault
