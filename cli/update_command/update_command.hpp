#pragma once
// `update`: triggers the peers' own updates, updates this node from a
// source checkout or from the mesh, then restarts the desktop companion and
// the daemon, hands the phone app to attached devices and tells the peers.

#include "cli/command_line/records.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

rt::Task<Status> run_update_command(cli::Update options, RunContext ctx);

}  // namespace qf
