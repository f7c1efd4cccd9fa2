#pragma once
// Shorthand forms of the command line turned into ordinary subcommands before
// parsing: piped text becomes `copy`, a clip number becomes `paste`, a
// quillfern:// URI typed as the first argument becomes `pair` or `mesh join`
// (scheme and parameter names in any case). After `tray` (a clicked link)
// nothing is rewritten: the tray's join dialog shows the link first.

#include <string>
#include <vector>

namespace qf {

// `args[0]` is the program name as invoked and is kept.
std::vector<std::string> rewrite_arguments(const std::vector<std::string>& args, bool stdin_is_terminal);

}  // namespace qf
