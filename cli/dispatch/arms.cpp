// The dispatch table: one arm per subcommand. Arms whose subsystem is not in
// this build yet refuse with a clear error instead of pretending to work.
#include <fmt/format.h>

#include "cli/clip_commands/commands.hpp"
#include "cli/clip_seams/clip_seams.hpp"
#include "cli/command_line/command_line.hpp"
#include "cli/config_command/config_command.hpp"
#include "cli/desktop_seams/desktop_seams.hpp"
#include "cli/dispatch/run_cli.hpp"
#include "cli/history/history_command.hpp"
#include "cli/mesh_commands/mesh_command.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "daemon/runtime/daemon.hpp"

namespace qf {

namespace {

Status not_available(const cli::Cli& cli) {
  return Error(fmt::format("command '{}' is not available in this build", cli::command_path(cli)));
}

// The daemon in the foreground; its intake of new clips is the command
// line's until the hook engine moves below.
rt::Task<Status> run_daemon_command(const cli::Daemon& d) {
  daemon::DaemonSeams seams;
  seams.apply_clip_hooks = [](const IpcStoredClip& clip, const std::string& mesh,
                              const std::optional<HookDisposition>& disposition) -> rt::Task<void> {
    (void)co_await apply_clip_hooks(clip, mesh, "local", disposition);
  };
  co_return co_await daemon::run_daemon(d.port, std::move(seams));
}

}  // namespace

rt::Task<Status> dispatch_command(const cli::Cli& cli, const RunContext& ctx) {
  using namespace cli;
  const CliCommand& cmd = cli.command;
  if (auto* c = std::get_if<Copy>(&cmd)) co_return co_await run_copy_command(*c, ctx);
  if (auto* c = std::get_if<Cut>(&cmd)) co_return co_await run_cut_command(*c, ctx);
  if (auto* c = std::get_if<Paste>(&cmd)) co_return co_await run_paste_command(*c, ctx);
  if (auto* c = std::get_if<History>(&cmd)) co_return co_await run_history_command(*c, ctx);
  if (auto* c = std::get_if<Pin>(&cmd)) co_return co_await run_pin_command(*c, ctx);
  if (auto* c = std::get_if<Unpin>(&cmd)) co_return co_await run_unpin_command(*c, ctx);
  if (auto* c = std::get_if<Delete>(&cmd)) co_return co_await run_delete_command(*c, ctx);
  if (auto* c = std::get_if<Clear>(&cmd)) {
    if (c->gui) {
      show_clear_history_dialog(ctx.mesh);
      co_return qf::Status{};
    }
    co_return run_clear_command(*c, ctx);
  }
  if (auto* c = std::get_if<cli::Status>(&cmd)) co_return co_await run_status_command(*c, ctx);
  if (auto* c = std::get_if<Mesh>(&cmd)) co_return co_await run_mesh_command(*c, ctx);
  if (auto* c = std::get_if<Version>(&cmd)) co_return co_await run_version_command(*c, ctx);
  if (auto* c = std::get_if<Config>(&cmd)) co_return co_await run_config_command(*c, ctx);
  if (auto* c = std::get_if<Popup>(&cmd)) {
    if (c->menu)
      show_quick_menu(ctx.mesh, 0, 0, false);
    else
      show_history_window(ctx.mesh, c->status_timeout);
    co_return qf::Status{};
  }
  if (auto* c = std::get_if<Tray>(&cmd); c && c->left_menu) {
    show_quick_menu(ctx.mesh, c->x, c->y, false);
    co_return qf::Status{};
  }
  if (auto* c = std::get_if<Revoke>(&cmd))
    co_return co_await run_peers_command(c->peer, c->all, ctx.config_dir, ctx.mesh);
  if (auto* c = std::get_if<Sync>(&cmd)) co_return co_await run_sync_command(c->peer, c->json, ctx.config_dir, ctx.mesh);
  if (auto* c = std::get_if<Peers>(&cmd)) co_return print_mesh_peers(ctx.config_dir, ctx.mesh, c->json);
  if (auto* c = std::get_if<Daemon>(&cmd)) co_return co_await run_daemon_command(*c);
  // tray (background start/stop, foreground applet), pair, update,
  // watch and hook come with their subsystems.
  co_return not_available(cli);
}

}  // namespace qf
