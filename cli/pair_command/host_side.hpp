#pragma once
// The two sides of `pair` (internal to the module).

#include <string>

#include "cli/command_line/records.hpp"
#include "cli/pair_command/pair_command.hpp"
#include "cli/run_context/run_context.hpp"

namespace qf {

Status run_pair_host_side(const cli::Pair& cmd, const RunContext& ctx, const std::string& local_peer_id);
rt::Task<Status> run_pair_client_side(const cli::Pair& cmd, const RunContext& ctx, const std::string& local_peer_id);

}  // namespace qf
