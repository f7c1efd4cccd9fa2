#pragma once
// meshes.json: the meshes this device knows and the active one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace qf {

inline constexpr const char* kNilMeshId = "00000000-0000-0000-0000-000000000000";

struct MeshEntry {
  std::string name;
  std::string mesh_id;
  int64_t created_at_ms = 0;
  bool operator==(const MeshEntry&) const = default;
};

struct MeshRegistry {
  std::string active_mesh;
  std::vector<MeshEntry> meshes;
  bool operator==(const MeshRegistry&) const = default;
};

MeshRegistry default_mesh_registry();

// A missing file is created (with its directory) holding the defaults; a file
// that does not parse, or lists no mesh, gives the defaults in memory and is
// left alone; a file that cannot be read is an error.
Result<MeshRegistry> load_or_create_mesh_registry(const std::filesystem::path& path);
inline Result<MeshRegistry> load_mesh_registry(const std::filesystem::path& path) {
  return load_or_create_mesh_registry(path);
}
// The same for the mesh commands, except that a file that does not parse is
// an error naming it: a command must not show or save the defaults in place
// of meshes the user has.
Result<MeshRegistry> load_mesh_registry_or_fail(const std::filesystem::path& path);

// Writes the whole file (0600). A file that did not parse is kept aside first.
Status save_mesh_registry(const MeshRegistry& reg, const std::filesystem::path& path);

// Load, change, save under the file's lock, so concurrent writers lose no
// update. Nothing is saved when `mutate` fails; its error is returned.
Status update_mesh_registry(const std::filesystem::path& path, const std::function<Status(MeshRegistry&)>& mutate);

Result<std::string> mesh_registry_to_json(const MeshRegistry& reg);
Result<MeshRegistry> mesh_registry_from_json(std::string_view text);

// The trimmed, ASCII-lower-cased active mesh of dir/meshes.json; "default" on
// any failure or when blank. Creates the file when missing.
std::string read_active_mesh_name(const std::filesystem::path& dir);
// The same, except that a file that cannot be read or parsed is an error
// naming it: for a clip about to be stored or sent, which the defaults could
// put in another mesh than the user's (and so before that mesh's peers).
Result<std::string> read_active_mesh_name_or_fail(const std::filesystem::path& dir);

// dir/meshes.json
std::filesystem::path mesh_registry_path(const std::filesystem::path& dir);

}  // namespace qf
