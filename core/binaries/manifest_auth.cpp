/*
 * Signs and checks manifest entries with keys derived from mesh vault keys. Both directions go
 * through entry_mac_bytes, so writer and reader authenticate the same text. A writer collects its
 * keys with node_manifest_keys and passes them to sign_manifest; a reader derives one mesh's key
 * and hands it to verify_manifest_entry. Version, platform and the entry's name, size and digest
 * must be final before signing, since a later change to one of them makes the check fail.
 */
#include "core/binaries/manifest_auth.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "core/binaries/digest.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/vault/layout.hpp"

namespace qf::binaries {

namespace {

// Every derived key depends on this text, so changing a single letter changes all keys and key
// ids, and nodes with the old label no longer accept the MACs.
constexpr std::string_view kLabel = "quillfern binary manifest v1";

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The length and digit check comes first, so sodium_hex2bin sees exactly 64 digits. Upper-case
// digits pass as well and decode to the same bytes.
std::optional<std::array<unsigned char, 32>> from_hex32(std::string_view s) {
  if (!is_hex_digest(s)) return std::nullopt;
  std::array<unsigned char, 32> out{};
  size_t bin_len = 0;
  if (sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, &bin_len, nullptr) != 0 || bin_len != 32)
    return std::nullopt;
  return out;
}

std::array<unsigned char, 32> entry_mac_bytes(const ManifestKey& key, std::string_view version,
                                              std::string_view platform, const BinaryInfo& info) {
  // The size goes in as decimal text and the digest as written, for example
  // "1.2.3\nlinux-x64\ntool\n1024\n" and then the 64 digits. The same digest in upper case
  // therefore gives a different MAC.
  std::string message = fmt::format("{}\n{}\n{}\n{}\n{}", version, platform, info.name, info.size, info.sha256);
  std::array<unsigned char, 32> mac{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.k.data(), key.k.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

}  // namespace

// Copies are allowed and each one wipes its own bytes when it is destroyed, temporaries and vector
// elements included.
ManifestKey::~ManifestKey() { sodium_memzero(k.data(), k.size()); }

ManifestKey derive_manifest_key(const vault::Key32& vault_key) {
  ManifestKey out;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, vault_key.data(), 32);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size());
  crypto_auth_hmacsha256_final(&st, out.k.data());
  sodium_memzero(&st, sizeof st);
  unsigned char id[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(id, out.k.data(), out.k.size());
  // Eight bytes become the 16 digits of the id. It depends on the derived key alone, so meshes
  // that share a vault key also share an id.
  out.key_id = to_hex(id, 8);
  return out;
}

std::string manifest_entry_mac(const ManifestKey& key, std::string_view version, std::string_view platform,
                               const BinaryInfo& info) {
  auto mac = entry_mac_bytes(key, version, platform, info);
  return to_hex(mac.data(), mac.size());
}

std::vector<ManifestKey> node_manifest_keys(const std::filesystem::path& config_dir) {
  std::vector<ManifestKey> keys;
  auto reg = load_mesh_registry(mesh_registry_path(config_dir));
  // "default" stands in when the registry cannot be loaded. A registry that loads replaces it, so
  // one that lists no meshes gives no keys.
  std::vector<std::string> meshes{"default"};
  if (reg) {
    meshes.clear();
    for (const auto& m : reg->meshes) meshes.push_back(m.name);
  }
  for (const auto& mesh : meshes) {
    auto key = vault::read_existing_vault_key(mesh);
    if (!key) continue;
    ManifestKey mk = derive_manifest_key(*key);
    bool seen = false;
    // Two meshes with the same vault key would give the same id twice; one key is enough, because
    // the MACs are stored by id.
    for (const auto& k : keys) seen = seen || k.key_id == mk.key_id;
    if (!seen) keys.push_back(std::move(mk));
  }
  return keys;
}

std::optional<ManifestKey> mesh_manifest_key(std::string_view mesh) {
  auto key = vault::read_existing_vault_key(mesh);
  if (!key) return std::nullopt;
  return derive_manifest_key(*key);
}

void sign_manifest(BinaryManifest& m, const std::vector<ManifestKey>& keys) {
  for (auto& [name, info] : m.binaries) {
    // Old MACs go first, so the entry ends up with exactly the given keys; an empty key list
    // leaves it unsigned.
    info.macs.clear();
    for (const auto& key : keys) info.macs[key.key_id] = manifest_entry_mac(key, m.version, m.platform, info);
  }
}

Status verify_manifest_entry(const BinaryManifest& received, std::string_view name, const ManifestKey& key,
                             std::string_view mesh) {
  auto it = received.binaries.find(std::string(name));
  if (it == received.binaries.end()) return Error(fmt::format("The manifest lists no '{}'", name));
  const BinaryInfo& info = it->second;
  if (!is_hex_digest(info.sha256))
    return Error(fmt::format("The manifest entry '{}' carries no valid SHA-256 digest", name));
  if (info.size == 0) return Error(fmt::format("The manifest entry '{}' has no size", name));
  auto mac = info.macs.find(key.key_id);
  if (mac == info.macs.end())
    return Error(fmt::format("The manifest entry '{}' is not signed with the key of mesh '{}'", name, mesh));
  auto given = from_hex32(mac->second);
  // Computed from the fields as received, so a manifest altered after receipt, even by
  // normalising, may no longer match.
  auto expected = entry_mac_bytes(key, received.version, received.platform, info);
  // A MAC that is not valid hex leaves `given` empty, which counts as a mismatch and skips the
  // comparison.
  bool match = given && sodium_memcmp(given->data(), expected.data(), expected.size()) == 0;
  sodium_memzero(expected.data(), expected.size());
  if (!match)
    return Error(fmt::format("The manifest entry '{}' failed authentication with the key of mesh '{}'", name, mesh));
  return {};
}

}  // namespace qf::binaries
