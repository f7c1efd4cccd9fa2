#include "core/vault/sweep.hpp"

#include <dirent.h>

#include <algorithm>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fs.hpp"
#include "core/vault/index.hpp"
#include "core/vault/index_journal.hpp"

namespace qf::vault {

namespace {

bool is_index_name(std::string_view name) {
  return name == "index.json" || (name.size() > 11 && name.starts_with("index-") && name.ends_with(".json"));
}

// What a file of the vault directory is to the sweep: an index whose clips
// keep their blobs (a live one, or one a mesh deletion set aside as
// "<index>.deleted-<ms>" so that it can be put back), a kept copy of an
// index that did not parse (its blobs may be wanted when it is repaired), or
// nothing of the sort.
enum class IndexFile { kNone, kIndex, kDamagedCopy };

IndexFile classify(std::string_view name) {
  if (!name.starts_with("index")) return IndexFile::kNone;
  if (is_index_name(name)) return IndexFile::kIndex;
  size_t at = name.rfind(".json.");
  if (at == std::string_view::npos || !is_index_name(name.substr(0, at + 5))) return IndexFile::kNone;
  std::string_view suffix = name.substr(at + 6);
  if (suffix.starts_with("deleted-")) return IndexFile::kIndex;
  if (suffix.starts_with("corrupt-")) return IndexFile::kDamagedCopy;
  return IndexFile::kNone;
}

// Every index of the vault directory, or nothing when one of them cannot be
// read as an index or a damaged index is kept there.
std::optional<std::vector<std::shared_ptr<const VaultIndex>>> all_indexes(const fs::path& base_dir) {
  std::vector<fs::path> files;
  bool damaged = false;
  DIR* d = ::opendir(base_dir.c_str());
  if (!d) return std::nullopt;
  while (struct dirent* e = ::readdir(d)) {
    IndexFile kind = classify(e->d_name);
    if (kind == IndexFile::kIndex) files.push_back(join(base_dir, e->d_name));
    damaged |= kind == IndexFile::kDamagedCopy;
  }
  ::closedir(d);
  if (damaged) return std::nullopt;
  std::vector<std::shared_ptr<const VaultIndex>> out;
  for (const auto& f : files) {
    auto index = load_vault_index_file_strict(f);
    if (!index) return std::nullopt;
    out.push_back(std::move(*index));
  }
  return out;
}

}  // namespace

size_t sweep_orphan_blobs(const VaultPaths& paths) {
  auto indexes = all_indexes(paths.base_dir);
  if (!indexes) return 0;
  auto named = [&](std::string_view id) {
    std::string key(id);
    for (const auto& index : *indexes)
      if (index->clips.count(key)) return true;
    return false;
  };
  return remove_stale_files(paths.blobs_dir, [&](std::string_view name) {
    if (is_own_temporary_name(name)) return true;
    if (!name.ends_with(".bin")) return false;
    std::string_view id = name.substr(0, name.size() - 4);
    return validate_clip_id(id).ok() && !named(id);
  });
}

size_t sweep_orphan_blobs_after_store(const VaultPaths& paths, const std::vector<std::string>& saved_ids) {
  bool other = false;
  if (DIR* d = ::opendir(paths.blobs_dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (is_own_temporary_name(name) || !name.ends_with(".bin") ||
          !std::binary_search(saved_ids.begin(), saved_ids.end(), name.substr(0, name.size() - 4))) {
        other = true;
        break;
      }
    }
    ::closedir(d);
  }
  return other ? sweep_orphan_blobs(paths) : 0;
}

std::unordered_set<std::string> clip_ids_held_by_other_meshes(const VaultPaths& paths) {
  const std::string own = paths.index_path.filename().native();
  const std::string own_journal = index_journal_path(paths.index_path).filename().native();
  const bool default_mesh = paths.mesh == "default";
  std::vector<fs::path> files;
  if (DIR* d = ::opendir(paths.base_dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (classify(name) != IndexFile::kIndex || name == own || name == own_journal) continue;
      // The default mesh's index goes by two names.
      if (default_mesh && (name == "index.json" || name == "index-default.json")) continue;
      files.push_back(join(paths.base_dir, e->d_name));
    }
    ::closedir(d);
  }
  std::unordered_set<std::string> ids;
  for (const auto& f : files)
    if (auto index = load_vault_index_file_strict(f))
      for (const auto& [id, entry] : (*index)->clips) ids.insert(id);
  return ids;
}

}  // namespace qf::vault
