#pragma once
// `history` (alias `list`): the clips of one mesh, newest first, as a table,
// as JSON, or in the terminal browser whose chosen clip is then pasted; and
// the pin, unpin, delete and clear sub-commands.

#include <filesystem>
#include <string>

#include <asio/any_io_executor.hpp>

#include "cli/command_line/records.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"

namespace qf {

rt::Task<Status> run_history_command(cli::History cmd, RunContext ctx);

// Starts, detached, a daemon check and a brief pull for the mesh while the
// browser is open; what it pulls reaches the browser through the index file.
void refresh_history_in_background(const asio::any_io_executor& ex, std::filesystem::path config_dir,
                                   std::string mesh, vault::VaultPaths paths);

// The browser opens on its own only for a person at a terminal: standard
// input and output on a terminal, and standard error too since the browser
// draws there (else the table is printed), no JSON, no slice, and neither
// QUILLFERN_NON_INTERACTIVE nor CI set. --interactive always asks for it.
bool history_wants_browser(const cli::History& cmd, bool stdin_tty, bool stdout_tty, bool stderr_tty);

}  // namespace qf
