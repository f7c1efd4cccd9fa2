#pragma once
// The files of one mesh's vault (index, key, keyring; one blob directory for
// every mesh), the mesh key with its process-wide cache, and the keyring of
// earlier keys.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::vault {

namespace fs = std::filesystem;

struct VaultPaths {
  fs::path base_dir;
  fs::path blobs_dir;
  fs::path index_path;
  fs::path key_path;
  std::string mesh;
};

// The vault of `mesh` in "vault" of the configuration directory. The files
// carry mesh_file_name(mesh) (core/config/mesh_names.hpp), which `mesh` also
// holds: "Work" and "work" are one vault.
Result<VaultPaths> prepare_vault_paths(std::string_view mesh);
// The same under a vault directory the caller chooses.
Result<VaultPaths> prepare_vault_paths_at(const fs::path& vault_dir, std::string_view mesh);
void migrate_legacy_pinned_store(const VaultPaths& paths);
// A vault an earlier build kept under another spelling of the mesh's name
// (index-Work.json, vault-Work.key beside index-work.json) joins the mesh's
// own, under both index locks: its clips are added (those the mesh holds or
// deleted stay as the mesh has them), and its keys go into the keyring, so
// every clip still opens. The mesh keeps its own key unless it sealed no clip
// under it while the other spelling did. The other spelling's files are kept
// as "<name>.merged-<ms>". prepare_vault_paths does this; never fails.
void adopt_other_mesh_spellings(const VaultPaths& paths);
Status ensure_vault_index_file(const VaultPaths& paths);

// Clip ids come from peers and become file names: this is the only way from
// an id to its blob path. Refuses with "Invalid clip id" an id that is empty,
// ".", "..", starts with ".", holds "/", "\", NUL or a control character, or
// is longer than 255 bytes.
Result<fs::path> clip_blob_path(const fs::path& blobs_dir, std::string_view clip_id);
Status validate_clip_id(std::string_view clip_id);
// Ids that other messages give a meaning of their own and that no clip may
// carry: control ids ("__control__:…"), binary targets ("__binary__:…"),
// pull targets (an id ending ":manifest" or holding ":chunk:") and ids
// holding "@" (read as "<id>@<mesh>" by revocations and pulls). A clip
// stored under one would turn a delete into a control request, or a pull
// or removal into one of another clip or mesh.
bool is_reserved_clip_id(std::string_view clip_id);
// Size of the clip's blob file; 0 when missing, unreadable or the id is invalid.
uint64_t clip_blob_size(const fs::path& blobs_dir, std::string_view clip_id);

Result<Key32> load_or_create_vault_key(const VaultPaths& paths);
// The current key of a mesh whose key file exists; nothing when there is
// none or it cannot be read. Nothing is created; the one change is the one
// every opening makes first: a key rotation that was killed is settled
// (under the index lock), so the key given is the one the vault keeps.
std::optional<Key32> read_existing_vault_key(std::string_view mesh);
fs::path keyring_path(const VaultPaths& paths);
std::vector<Key32> read_keyring_keys(const VaultPaths& paths);
void push_key_into_keyring(const VaultPaths& paths, const Key32& key);
// Drops one key path from the key cache. Unlike a caller-held lock,
// this takes the cache lock itself; callers need no lock of their own.
void evict_cached_vault_key(const fs::path& key_path);

}  // namespace qf::vault
