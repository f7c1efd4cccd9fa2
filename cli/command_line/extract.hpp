#pragma once
// Turning a parse result into the typed records. Each value is read once, by
// its id and expected type; a read that does not fit the definitions is a
// programming error and stops the process.

#include "cli/command_line/parser.hpp"
#include "cli/command_line/records.hpp"
#include "core/base/error.hpp"

namespace qf::cli {

// mesh, then verbose, then the subcommand.
Result<Cli> extract_cli(Matches& root);

// The chosen top-level subcommand with its fields.
Result<CliCommand> parse_cli_subcommand(Matches& root);

// The chosen subcommand of `hook` (given the matches of `hook`).
Result<HookCommand> parse_hook_command_args(Matches& hook);

// The chosen subcommand of `history` (given the matches of `history`).
Result<HistoryCommand> parse_clip_target_args(Matches& history);

}  // namespace qf::cli
