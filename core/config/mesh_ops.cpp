/*
 * Edits a MeshRegistry in memory and moves the files named after a mesh to match. Names given by
 * the caller are normalised first, then compared with the stored ones ignoring ASCII case.
 * Refusals come before the first change, so a failed call leaves both the registry and the files
 * as they were. In rename and delete the registry changes first and the file moves follow; their
 * results are dropped, so the registry change stands even when a file could not be moved.
 */
#include "core/config/mesh_ops.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/state_file.hpp"

namespace qf {

namespace {

// The files of one mesh that carry its name: the peers file in the
// configuration directory, and the key, keyring and index in vault/.
std::vector<fs::path> mesh_file_paths(const fs::path& dir, std::string_view name) {
  // The order matters: rename_mesh_files pairs the lists of two names by index and treats entry 0,
  // the peers file, apart from the rest, which live in vault/.
  fs::path vault = join(dir, "vault");
  return {join(dir, fmt::format("peers-{}.json", name)), join(vault, fmt::format("vault-{}.key", name)),
          join(vault, fmt::format("vault-{}.keyring", name)), join(vault, fmt::format("index-{}.json", name)),
          join(vault, index_journal_file_name(name))};
}

}  // namespace

Result<MeshEntry> create_mesh(MeshRegistry& reg, std::string_view name) {
  std::string n = normalize_mesh_name(name);
  if (n.empty()) return Error("Mesh name cannot be empty");
  QF_CHECK(validate_mesh_name_component(n));
  if (find_mesh_by_name(reg.meshes, n)) return Error(fmt::format("Mesh '{}' already exists", n));
  // The clock is asked before the push, so a clock error adds no entry.
  auto now = now_ms_checked();
  if (!now) return Error("SystemTime before UNIX EPOCH!");
  MeshEntry e{n, uuid_v4(), *now};
  reg.meshes.push_back(e);
  return e;
}

std::optional<MeshEntry> find_mesh_by_name(const std::vector<MeshEntry>& meshes, std::string_view name) {
  for (const auto& m : meshes)
    if (mesh_names_match(m.name, name)) return m;
  return std::nullopt;
}

Status delete_mesh(MeshRegistry& reg, std::string_view name) {
  std::string n = normalize_mesh_name(name);
  if (n == "default") return Error("Cannot delete the 'default' mesh");
  if (!find_mesh_by_name(reg.meshes, n)) return Error(fmt::format("Mesh '{}' not found", n));
  // Takes out duplicates as well, since loading a registry does not refuse them; otherwise the
  // next one would still answer to the deleted name.
  std::erase_if(reg.meshes, [&](const MeshEntry& m) { return mesh_names_match(m.name, n); });
  if (mesh_names_match(reg.active_mesh, n)) reg.active_mesh = "default";
  retire_mesh_files(resolve_config_dir(), n);
  return {};
}

Result<MeshEntry> rename_mesh(MeshRegistry& reg, std::string_view current, std::string_view new_name) {
  std::string o = normalize_mesh_name(current);
  std::string w = normalize_mesh_name(new_name);
  if (o.empty()) return Error("Current mesh name cannot be empty");
  if (w.empty()) return Error("New mesh name cannot be empty");
  if (o == "default") return Error("Cannot rename the 'default' mesh");
  if (w == "default") return Error("Cannot rename a mesh to 'default'");
  QF_CHECK(validate_mesh_name_component(w));
  if (o != w && find_mesh_by_name(reg.meshes, w)) return Error(fmt::format("Mesh '{}' already exists", w));
  auto it = std::find_if(reg.meshes.begin(), reg.meshes.end(),
                         [&](const MeshEntry& m) { return mesh_names_match(m.name, o); });
  if (it == reg.meshes.end()) return Error(fmt::format("Mesh '{}' not found", o));
  // Both names normalise alike, as with "Work" and " work ": the stored entry is returned
  // unchanged and no file moves.
  if (o == w) return *it;
  it->name = w;
  if (mesh_names_match(reg.active_mesh, o)) reg.active_mesh = w;
  MeshEntry renamed = *it;
  rename_mesh_files(resolve_config_dir(), o, w);
  return renamed;
}

void rename_mesh_files(const fs::path& dir, std::string_view old_name, std::string_view new_name) {
  // The names go straight into paths, so one holding a separator would reach other directories.
  if (!validate_mesh_name_component(old_name) || !validate_mesh_name_component(new_name)) return;
  auto from = mesh_file_paths(dir, old_name);
  auto to = mesh_file_paths(dir, new_name);
  // The peers file first; the vault files only when there is a vault.
  if (state::exists(from[0])) (void)::rename(from[0].c_str(), to[0].c_str());
  if (!state::exists(join(dir, "vault"))) return;
  for (size_t i = 1; i < from.size(); ++i)
    if (state::exists(from[i])) (void)::rename(from[i].c_str(), to[i].c_str());
}

void retire_mesh_files(const fs::path& dir, std::string_view name) {
  if (!validate_mesh_name_component(name)) return;
  // Taken once, so all files of one deletion share a suffix. "peers-work.json" becomes
  // "peers-work.json.deleted-<ms>", which no longer ends in ".json" and so is not picked up by a
  // later scan for spellings.
  std::string suffix = fmt::format(".deleted-{}", now_ms());
  // Files an earlier build left under another spelling of the name go too:
  // a later mesh of the same name would take them in.
  std::vector<fs::path> files = mesh_file_paths(dir, name);
  fs::path vault = join(dir, "vault");
  for (const auto& x : mesh_name_spellings_in(dir, "peers-", ".json", name)) files.push_back(join(dir, "peers-" + x + ".json"));
  for (auto [prefix, ext] : {std::pair{"index-", ".json"}, {"vault-", ".key"}, {"vault-", ".keyring"}})
    for (const auto& x : mesh_name_spellings_in(vault, prefix, ext, name))
      files.push_back(join(vault, std::string(prefix) + x + ext));
  for (const auto& p : files) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is moved aside even when its target is
    // gone.
    if (::lstat(p.c_str(), &st) != 0) continue;
    fs::path aside = p;
    aside += suffix;
    (void)::rename(p.c_str(), aside.c_str());
  }
}

Status set_active_mesh(MeshRegistry& reg, std::string_view name) {
  std::string n = normalize_mesh_name(name);
  if (!find_mesh_by_name(reg.meshes, n)) return Error(fmt::format("Mesh '{}' does not exist", n));
  reg.active_mesh = n;
  return {};
}

}  // namespace qf
