// Shorthands of the command line and the invitation links a user clicks or
// pastes: any argument list rewrites to one that still starts with the
// program and parses to a command or a printout, and a join link yields a
// mesh name that is refused or safe to use as a file-name part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line/command_line.hpp"
#include "cli/dispatch/rewrite.hpp"
#include "cli/mesh_commands/mesh_command.hpp"
#include "core/config/mesh_names.hpp"
#include "core/config/mesh_ops.hpp"
#include "core/config/mesh_registry.hpp"

namespace {

// The join command's use of a link, on a registry in memory.
void join(const std::string& uri) {
  const std::string name = qf::mesh_name_from_join_uri(uri);
  const std::string normalized = qf::normalize_mesh_name(name);
  if (!normalized.empty() && !qf::validate_mesh_name_component(normalized)) return;
  qf::MeshRegistry reg;
  (void)qf::create_mesh(reg, name);
  if (!qf::set_active_mesh(reg, name)) return;
  // What a join switched to is a name every file of the mesh can carry.
  const std::string active = qf::normalize_mesh_name(reg.active_mesh);
  if (!active.empty() && !qf::validate_mesh_name_component(active)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool stdin_is_terminal = data[0] & 1;
  // Words are separated by NUL bytes, as in a process's argument block.
  std::vector<std::string> argv = {"quillfern"};
  std::string word;
  for (size_t i = 1; i < size && argv.size() < 64; ++i) {
    if (data[i] == 0) {
      argv.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) argv.push_back(word);

  const std::vector<std::string> out = qf::rewrite_arguments(argv, stdin_is_terminal);
  if (out.empty() || out[0] != argv[0]) std::abort();
  qf::cli::ParseOutcome parsed = qf::cli::parse_command_line(out);
  if (parsed.cli) {
    if (qf::cli::command_path(*parsed.cli).empty()) std::abort();
  } else if (parsed.status != 0 && parsed.status != 2) {
    std::abort();
  }
  if (out.size() >= 4 && out[1] == "mesh" && out[2] == "join") join(out[3]);
  if (out.size() >= 3 && out[1] == "pair") join(out[2]);
  return 0;
}
