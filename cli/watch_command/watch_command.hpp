#pragma once
// `watch`: follows the new clips of one mesh and hands each to a script, as
// its text, as one JSON line, or on the standard input of a command. Two
// sources feed it at once and each clip is reported at most once: the
// daemon's clip events over the local socket (when a daemon of this user
// answers) and a poll of the mesh's vault index every 250 ms.

#include <string>

#include "cli/command_line/records.hpp"
#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

// Runs until the process is stopped; with --once it ends after the first
// reported clip. Ends quietly, with success, once standard output can no
// longer be written.
rt::Task<Status> run_watch_command(cli::Watch cmd, std::string mesh);

}  // namespace qf
