#pragma once
// The dispatcher: rewrites and parses the arguments, sets up the run context
// and runs exactly one arm for the chosen subcommand.

#include <string>
#include <vector>

#include "cli/command_line/records.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

// `args` are the process arguments, args[0] the program name as invoked.
rt::Task<Status> run_cli(std::vector<std::string> args);

// Runs the arm of one parsed command with its context.
rt::Task<Status> dispatch_command(const cli::Cli& cli, const RunContext& ctx);

}  // namespace qf
