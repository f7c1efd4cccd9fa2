#pragma once
// Manifest entries are authenticated with a mesh's key, so that a node only
// installs a build that a member of its own mesh vouched for. From the
// mesh's current 32-byte vault key comes K = HMAC-SHA256(vault key,
// "quillfern binary manifest v1") and its id, the first 16 hex digits of
// SHA-256(K); each entry carries, per key id, HMAC-SHA256(K, version "\n"
// platform "\n" name "\n" size "\n" sha256) in lower-case hex, with the
// version and platform written at the manifest's top.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/binaries/manifest.hpp"
#include "core/vault/secure_buffer.hpp"

namespace qf::binaries {

struct ManifestKey {
  std::string key_id;  // 16 lower-case hex digits
  std::array<unsigned char, 32> k{};
  ManifestKey() = default;
  ManifestKey(const ManifestKey&) = default;
  ManifestKey& operator=(const ManifestKey&) = default;
  ~ManifestKey();
};

ManifestKey derive_manifest_key(const vault::Key32& vault_key);

// The entry's MAC text under `key`, for a manifest whose top says `version`
// and `platform`.
std::string manifest_entry_mac(const ManifestKey& key, std::string_view version, std::string_view platform,
                               const BinaryInfo& info);

// The keys of every mesh in meshes.json whose key file exists (nothing is
// created), and the key of one mesh.
std::vector<ManifestKey> node_manifest_keys(const std::filesystem::path& config_dir);
std::optional<ManifestKey> mesh_manifest_key(std::string_view mesh);

// Sets every entry's "macs" to one MAC per key.
void sign_manifest(BinaryManifest& m, const std::vector<ManifestKey>& keys);

// Whether entry `name` of a manifest as it was received may be downloaded
// and installed: its sha256 is 64 hex digits, its size above 0 and its MAC
// under `key` verifies (compared in constant time). The error says which
// failed; `mesh` names the key in it.
Status verify_manifest_entry(const BinaryManifest& received, std::string_view name, const ManifestKey& key,
                             std::string_view mesh);

}  // namespace qf::binaries
