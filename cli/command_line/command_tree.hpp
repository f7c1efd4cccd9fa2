#pragma once
// QuillFern's command tree: the root command with its global options and the
// 22 subcommands in the order of the help listing and of CliCommand.

#include <vector>

#include "cli/command_line/parser.hpp"

namespace qf::cli {

// The complete tree. Cheap to build; built once per process and once more
// when an extraction error is reported.
CommandDef cli_command();

// The root's subcommands, in attachment order.
std::vector<CommandDef> build_subcommands();

}  // namespace qf::cli
