#pragma once
// Shorthand forms of the command line turned into ordinary subcommands before
// parsing: piped text becomes `copy`, a clip number becomes `paste`, a
// quillfern:// URI becomes `pair` or `mesh join` (after `tray`, only a mesh
// invitation: a pairing link stays with the tray's join dialog).

#include <string>
#include <vector>

namespace qf {

// `args[0]` is the program name as invoked and is kept.
std::vector<std::string> rewrite_arguments(const std::vector<std::string>& args, bool stdin_is_terminal);

}  // namespace qf
