/*
 * Clears the pinned, the unpinned or all clips of a vault, after a confirmation unless told to
 * skip it. The index is read first only to count matches and word the prompt; the removal is a
 * separate call that applies the same choice itself.
 */
#include <fmt/format.h>

#include "cli/clip_commands/commands.hpp"
#include "cli/clip_commands/terminal_io.hpp"
#include "core/base/text.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"

namespace qf {

Status clear_vault_selection(const std::string& mesh, bool pinned, bool all, bool yes) {
  QF_TRY(paths, vault::prepare_vault_paths(mesh));
  // Read as removals read it, so that a vault over the index size cap can
  // still be cleared.
  QF_TRY(index, vault::load_vault_index_for_removal(paths));
  if (index.clips.empty()) return write_stdout(fmt::format("Vault [{}] is already empty.\n", mesh));

  const char* label = all ? "all (both unpinned and pinned)" : (pinned ? "pinned" : "unpinned");
  size_t count = 0;
  for (const auto& [id, c] : index.clips) {
    if (all || c.is_pinned == pinned) ++count;
  }
  if (count == 0) return write_stdout(fmt::format("No {} clips found to clear in vault [{}].\n", label, mesh));

  if (!yes) {
    // The prompt goes to stderr, apart from stdout; an empty answer aborts.
    write_stderr(fmt::format("Clear {} {} clip(s) from vault [{}]? [y/N] ", count, label, mesh));
    QF_TRY(answer, read_stdin_line());
    std::string a = ascii_lower(trim(answer));
    if (a != "y" && a != "yes") return write_stdout("Aborted.\n");
  }

  // The two flags limit the removal to unpinned or to pinned clips: all gives false, false; pinned
  // gives false, true; neither gives true, false.
  QF_TRY(removed, vault::clear_vault_clips(paths, !all && !pinned, !all && pinned));
  write_stderr(fmt::format("✓ Cleared {} clip(s) from vault [{}].\n", removed, mesh));
  return {};
}

Status run_clear_command(const cli::Clear& opts, const RunContext& ctx) {
  return clear_vault_selection(ctx.mesh, opts.pinned, opts.all, opts.yes);
}

}  // namespace qf
