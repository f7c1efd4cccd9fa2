// The dispatch table: one arm per subcommand. Arms whose subsystem is not in
// this build yet refuse with a clear error instead of pretending to work.
#include <fmt/format.h>

#include "cli/command_line/command_line.hpp"
#include "cli/dispatch/run_cli.hpp"

namespace qf {

namespace {

Status not_available(const cli::Cli& cli) {
  return Error(fmt::format("command '{}' is not available in this build", cli::command_path(cli)));
}

}  // namespace

rt::Task<Status> dispatch_command(const cli::Cli& cli, const RunContext& ctx) {
  (void)ctx;
  co_return not_available(cli);
}

}  // namespace qf
