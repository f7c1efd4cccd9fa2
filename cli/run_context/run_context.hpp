#pragma once
// What every subcommand arm receives from the dispatcher: set up once per run
// before the arm runs.

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/config/mesh_registry.hpp"

namespace qf {

struct RunContext {
  std::filesystem::path config_dir;
  // meshes.json as read at start (the default registry when it could not be).
  MeshRegistry registry;
  // Why meshes.json could not be read or parsed, when it could not. The
  // defaults then stand in for reads; a command that stores or sends a clip
  // stops with this error instead, since the defaults could choose another
  // mesh than the user's.
  std::optional<Error> registry_error;
  // --mesh, else the registry's active mesh, as normalize_mesh_name makes it
  // ("Work" is "work"; blank is "default").
  std::string mesh;
  // The --mesh option itself, for arms that pass it on unchanged.
  std::optional<std::string> mesh_option;
  bool verbose = false;
};

// For arms that print their own "Error: ..." line and end the run at once
// with that status, without returning to the dispatcher. Flushes the standard
// streams; skips static destructors, which would race the runtime's workers.
[[noreturn]] void exit_process_now(int status);

}  // namespace qf
