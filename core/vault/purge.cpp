/*
 * Empties the vault of each mesh it can find, then removes leftover blob files and, for the
 * device's own config directory, received files. Mesh names are gathered first from the registry
 * and from the index files on disk; each vault is then cleared through clear_vault_clips. The
 * directory sweeps come last and ignore errors on single entries.
 */
#include "core/vault/purge.hpp"

#include <set>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_names.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/vault/index.hpp"
#include "core/vault/references.hpp"

namespace qf::vault {

namespace fs = std::filesystem;

namespace {

void sweep_regular_files(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (fs::is_regular_file(it->path(), e2)) fs::remove(it->path(), e2);
  }
}

void sweep_received_files(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    const fs::path& p = it->path();
    // Tested before is_directory, which follows links and would take a link to a folder for the
    // folder itself.
    if (fs::is_symlink(fs::symlink_status(p, e2))) {
      fs::remove(p, e2);  // the link only, never what it points to
    } else if (fs::is_directory(p, e2)) {
      fs::remove_all(p, e2);  // does not follow links inside
    } else if (fs::is_regular_file(p, e2)) {
      fs::remove(p, e2);
    }
  }
}

}  // namespace

VaultPurgeReport purge_all_mesh_vaults(const fs::path& config_dir) {
  VaultPurgeReport report;
  fs::path vault_dir = join(config_dir, "vault");
  // A set, so a mesh found both in the registry and on disk is cleared once.
  std::set<std::string> names{"default"};
  if (auto reg = load_or_create_mesh_registry(mesh_registry_path(config_dir)))
    for (const auto& m : reg->meshes) names.insert(m.name);
  std::error_code ec;
  for (auto it = fs::directory_iterator(vault_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string file = it->path().filename().native();
    if (file.size() < 11 || !is_valid_utf8(file) || file.rfind("index-", 0) != 0 ||
        file.compare(file.size() - 5, 5, ".json") != 0)
      continue;
    // "index-" is 6 characters and ".json" 5, so "index-home.json" (15) yields the 4 characters
    // "home".
    std::string mesh = file.substr(6, file.size() - 11);
    if (!is_blank(mesh)) names.insert(mesh);
  }
  for (const auto& name : names) {
    if (!validate_mesh_name_component(name)) continue;
    auto paths = prepare_vault_paths_at(vault_dir, name);
    if (!paths) {
      report.failed.push_back(name);
      continue;
    }
    migrate_legacy_pinned_store(*paths);
    auto index = ensure_vault_index_file(*paths) ? load_vault_index_for_removal(*paths) : Result<VaultIndex>(Error(""));
    if (!index) {
      report.failed.push_back(name);
      continue;
    }
    std::vector<std::string> ids;
    // Taken before the clearing, since afterwards the index no longer lists them.
    for (const auto& [id, e] : index->clips) ids.push_back(id);
    if (auto n = clear_vault_clips(*paths, false, false)) report.removed += *n;
    else report.failed.push_back(name);
    if (!ids.empty()) report.meshes.emplace_back(name, std::move(ids));
  }
  sweep_regular_files(join(vault_dir, "blobs"));
  std::error_code e1, e2;
  // The received-files directory does not depend on config_dir, so it is swept only when that is
  // the device's own. The path comparison covers a directory that does not exist, where equivalent
  // reports an error.
  if (fs::equivalent(config_dir, resolve_config_dir(), e1) ||
      fs::absolute(config_dir, e2).lexically_normal() == fs::absolute(resolve_config_dir(), e2).lexically_normal()) {
    if (auto dir = transfer_files_dir()) sweep_received_files(*dir);
  }
  return report;
}

}  // namespace qf::vault
