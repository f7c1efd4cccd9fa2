#pragma once
// The arms of the dispatcher for the clip commands on one device. Each takes
// its command's record and the run context. Some end the run themselves
// after their own "Error: " line (exit_process_now(1)).

#include <optional>
#include <string>
#include <vector>

#include "cli/command_line/records.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

rt::Task<Status> run_copy_command(cli::Copy opts, RunContext ctx);
rt::Task<Status> run_cut_command(cli::Cut opts, RunContext ctx);
rt::Task<Status> run_paste_command(cli::Paste opts, RunContext ctx);

rt::Task<Status> run_pin_command(cli::Pin opts, RunContext ctx);
rt::Task<Status> run_unpin_command(cli::Unpin opts, RunContext ctx);
rt::Task<Status> run_delete_command(cli::Delete opts, RunContext ctx);
// `clear --gui` never reaches this arm: the dispatcher hands it to the dialog.
Status run_clear_command(const cli::Clear& opts, const RunContext& ctx);

rt::Task<Status> run_status_command(cli::Status opts, RunContext ctx);
rt::Task<Status> run_version_command(cli::Version opts, RunContext ctx);
// "QuillFern v…", the engines, the web address and the platform, one per line.
std::string version_banner();

// The operations behind pin, unpin and delete (also used by the history
// sub-commands).
rt::Task<Status> pin_vault_clip(std::string mesh, std::optional<std::string> target, bool pinned);
rt::Task<Status> delete_vault_clips(std::string mesh, std::vector<std::string> targets);
Status clear_vault_selection(const std::string& mesh, bool pinned, bool all, bool yes);

}  // namespace qf
