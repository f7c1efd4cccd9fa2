#pragma once
// Removing every clip of every mesh on this device (when password-manager
// exclusion is switched on).

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qf::vault {

struct VaultPurgeReport {
  uint64_t removed = 0;
  // Each mesh that held clips, with the ids it held (for revoking them on
  // the mesh's peers).
  std::vector<std::pair<std::string, std::vector<std::string>>> meshes;
  // Meshes whose vault could not be prepared, read or cleared (their clips
  // may still be there).
  std::vector<std::string> failed;
};

// Never fails: a mesh whose vault cannot be prepared or read is skipped (and
// named in `failed`).
VaultPurgeReport purge_all_mesh_vaults(const std::filesystem::path& config_dir);

}  // namespace qf::vault
