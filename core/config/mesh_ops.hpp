#pragma once
// Operations on a loaded mesh registry. They change the caller's copy only
// (apart from the files that rename and delete move); the caller saves.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/config/mesh_names.hpp"
#include "core/config/mesh_registry.hpp"

namespace qf {

// Appends a new mesh (normalised name, random UUID, now). Refuses an empty
// name, an unsafe name and a name already listed.
Result<MeshEntry> create_mesh(MeshRegistry& reg, std::string_view name);

// First entry whose name equals `name` ignoring ASCII case; the name is used
// as given (not normalised).
std::optional<MeshEntry> find_mesh_by_name(const std::vector<MeshEntry>& meshes, std::string_view name);

// Removes every entry matching the normalised name ("default" refused); the
// active mesh falls back to "default". The mesh's files in resolve_config_dir()
// are moved aside (retire_mesh_files), so a later mesh of the same name starts
// without the old key and trusted peers.
Status delete_mesh(MeshRegistry& reg, std::string_view name);

// Renames a mesh in the registry and its files in resolve_config_dir().
Result<MeshEntry> rename_mesh(MeshRegistry& reg, std::string_view current, std::string_view new_name);

// Renames peers-<old>.json and, in vault/, vault-<old>.key, vault-<old>.keyring
// and index-<old>.json to the new name where they exist. Names are used as
// given; nothing happens when either is not a safe path component. Never fails.
void rename_mesh_files(const std::filesystem::path& dir, std::string_view old_name, std::string_view new_name);

// Moves the peers file, key, keyring and index of a mesh aside with the
// suffix ".deleted-<ms>", those under another spelling of the name too. Never fails; unsafe names are left alone.
void retire_mesh_files(const std::filesystem::path& dir, std::string_view name);

Status set_active_mesh(MeshRegistry& reg, std::string_view name);

}  // namespace qf
