#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "cli/clip_commands/commands.hpp"
#include "cli/clip_seams/clip_seams.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "cli/clip_commands/terminal_io.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"

namespace qf {

rt::Task<Status> pin_vault_clip(std::string mesh, std::optional<std::string> target, bool pinned) {
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) co_return std::move(paths).error();
  const std::string ref = target.value_or("1");

  auto found = vault::resolve_clip_ref(*paths, ref);
  if (!found) co_return std::move(found).error();
  auto changed = vault::set_clip_pinned(*paths, ref, pinned);
  if (!changed) co_return std::move(changed).error();
  if (!*changed) {
    write_stderr(fmt::format("Error: Clip '{}' not found in vault [{}].\n", ref, mesh));
    exit_process_now(1);
  }
  if (found->has_value()) {
    // Look it up by its full id: the reference may have been an index that
    // now names another clip, and the peers need the new pinned flag.
    auto fresh = vault::resolve_clip_ref(*paths, (*found)->clip_id);
    if (fresh && fresh->has_value()) co_await load_node_state(mesh, std::move(**fresh));
  }
  if (pinned) {
    write_stderr(fmt::format("✓ Pinned clip {} permanently to vault [{}].\n", ref, mesh));
  } else {
    write_stderr(fmt::format("✓ Unpinned clip {} in vault [{}].\n", ref, mesh));
  }
  co_return Status{};
}

rt::Task<Status> delete_vault_clips(std::string mesh, std::vector<std::string> targets) {
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) co_return std::move(paths).error();

  auto report = vault::delete_vault_clips_by_ref(*paths, targets);
  if (!report) co_return std::move(report).error();

  if (report->deleted > 0) {
    // Only the ids this deletion removed go to the peers: an id found by a
    // differently resolved reference could name a clip that is still here.
    for (const auto& id : report->deleted_ids) co_await fan_out_to_trusted_peers(mesh, id);
    if (targets.size() == 1) {
      write_stderr(fmt::format("✓ Deleted clip {} from vault [{}].\n", targets.front(), mesh));
    } else {
      write_stderr(fmt::format("✓ Deleted {} clip(s) from vault [{}].\n", report->deleted, mesh));
    }
  }
  if (!report->not_found.empty()) {
    write_stderr(
        fmt::format("Error: Clip(s) not found in vault [{}]: {}\n", mesh, fmt::join(report->not_found, ", ")));
    if (report->deleted == 0) exit_process_now(1);
  }
  co_return Status{};
}

rt::Task<Status> run_pin_command(cli::Pin opts, RunContext ctx) {
  co_return co_await pin_vault_clip(ctx.mesh, std::move(opts.target), true);
}

rt::Task<Status> run_unpin_command(cli::Unpin opts, RunContext ctx) {
  co_return co_await pin_vault_clip(ctx.mesh, std::move(opts.target), false);
}

rt::Task<Status> run_delete_command(cli::Delete opts, RunContext ctx) {
  co_return co_await delete_vault_clips(ctx.mesh, std::move(opts.targets));
}

}  // namespace qf
