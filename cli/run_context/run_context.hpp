#pragma once
// What every subcommand arm receives from the dispatcher: set up once per run
// before the arm runs.

#include <filesystem>
#include <optional>
#include <string>

#include "core/config/mesh_registry.hpp"

namespace qf {

struct RunContext {
  std::filesystem::path config_dir;
  // meshes.json as read at start (the default registry when it could not be).
  MeshRegistry registry;
  // --mesh exactly as typed, else the registry's active mesh.
  std::string mesh;
  // The --mesh option itself, for arms that pass it on unchanged.
  std::optional<std::string> mesh_option;
  bool verbose = false;
};

}  // namespace qf
