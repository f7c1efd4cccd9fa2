// The dispatch table: one arm per subcommand. A command the table does not
// know, or a form an arm reports as `not_in_this_build()`, is refused with one
// clear error naming the form.
#include <fmt/format.h>

#include "cli/clip_commands/commands.hpp"
#include "cli/clip_seams/clip_seams.hpp"
#include "cli/command_line/command_line.hpp"
#include "cli/config_command/config_command.hpp"
#include "cli/dispatch/run_cli.hpp"
#include "cli/history/history_command.hpp"
#include "cli/hook_command/hook_command.hpp"
#include "cli/mesh_commands/mesh_command.hpp"
#include "cli/pair_command/pair_command.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "cli/tray/tray_applet.hpp"
#include "cli/update_command/update_command.hpp"
#include "cli/watch_command/watch_command.hpp"
#include "core/base/debug_log.hpp"
#include "core/base/text.hpp"
#include "daemon/runtime/daemon.hpp"
#include "desktop/dialogs/launchers.hpp"
#include "desktop/integration/file_manager.hpp"
#include "desktop/tray/background.hpp"

namespace qf {

namespace {

// The command as the user chose it: its path, plus the option that asked for
// a desktop form where one did.
std::string command_form(const cli::Cli& cli) {
  using namespace cli;
  std::string form = command_path(cli);
  const CliCommand& cmd = cli.command;
  const char* option = nullptr;
  if (auto* c = std::get_if<Popup>(&cmd); c && c->menu) option = "--menu";
  if (auto* c = std::get_if<History>(&cmd)) {
    if (c->command) {
      if (auto* clear = std::get_if<Clear>(&*c->command); clear && clear->gui) option = "--gui";
    } else if (c->menu) {
      option = "--menu";
    } else if (c->gui) {
      option = "--gui";
    }
  }
  if (auto* c = std::get_if<Clear>(&cmd); c && c->gui) option = "--gui";
  if (auto* c = std::get_if<Mesh>(&cmd)) {
    if (auto* r = std::get_if<mesh::Rename>(&c->command); r && r->gui) option = "--gui";
  }
  if (auto* c = std::get_if<Config>(&cmd)) {
    if (c->gui) option = "--gui";
    else if (c->register_hotkeys) option = "--register-hotkeys";
    else if (c->register_desktop) option = "--register-desktop";
  }
  if (auto* c = std::get_if<Tray>(&cmd); c && c->left_menu) option = "--left-menu";
  if (option) form += std::string(" ") + option;
  return form;
}

// The commands that store, change or send clips of the chosen mesh (or its
// key, which every clip is sealed under). Reads are left out: on a registry
// that cannot be read they show the default mesh.
bool stores_or_sends_clips(const cli::CliCommand& cmd) {
  using namespace cli;
  if (auto* h = std::get_if<History>(&cmd)) return h->command.has_value();
  return std::holds_alternative<Copy>(cmd) || std::holds_alternative<Cut>(cmd) || std::holds_alternative<Pin>(cmd) ||
         std::holds_alternative<Unpin>(cmd) || std::holds_alternative<Delete>(cmd) ||
         std::holds_alternative<Clear>(cmd) || std::holds_alternative<Sync>(cmd) ||
         std::holds_alternative<Revoke>(cmd) || std::holds_alternative<Pair>(cmd);
}

Status not_available(const cli::Cli& cli) {
  return Error(fmt::format("command '{}' is not available in this build", command_form(cli)));
}

rt::Task<Status> run_tray_command(const cli::Tray& t, const RunContext& ctx) {
  if (t.left_menu) {
    dialogs::show_quick_menu(ctx.mesh, t.x, t.y, false);
    co_return Status{};
  }
  if (t.stop) {
    tray::stop_tray_background();
    co_return Status{};
  }
  if (t.uri) {
    // A clicked link: shown in the join dialog; it pairs or changes the mesh
    // only when the user confirms it there.
    dialogs::show_join_mesh_dialog(ctx.mesh, std::string(trim(*t.uri)));
    co_return Status{};
  }
  integration::refresh_file_manager_actions(ctx.config_dir);
  if (t.foreground) co_return co_await run_tray_applet();
  co_return tray::start_tray_background(ctx.mesh_option);
}

rt::Task<Status> run_arm(const cli::Cli& cli, const RunContext& ctx) {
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
      dialogs::show_clear_history_dialog(ctx.mesh);
      co_return qf::Status{};
    }
    co_return run_clear_command(*c, ctx);
  }
  if (auto* c = std::get_if<cli::Status>(&cmd)) co_return co_await run_status_command(*c, ctx);
  if (auto* c = std::get_if<Mesh>(&cmd)) co_return co_await run_mesh_command(*c, ctx);
  if (auto* c = std::get_if<Version>(&cmd)) co_return co_await run_version_command(*c, ctx);
  if (auto* c = std::get_if<Config>(&cmd)) co_return co_await run_config_command(*c, ctx);
  if (auto* c = std::get_if<Popup>(&cmd)) {
    if (c->menu) dialogs::show_quick_menu(ctx.mesh, 0, 0, false);
    else dialogs::show_history_window(ctx.mesh, c->status_timeout);
    co_return qf::Status{};
  }
  if (auto* c = std::get_if<Tray>(&cmd)) co_return co_await run_tray_command(*c, ctx);
  if (auto* c = std::get_if<Revoke>(&cmd))
    co_return co_await run_peers_command(c->peer, c->all, ctx.config_dir, ctx.mesh);
  if (auto* c = std::get_if<Sync>(&cmd)) co_return co_await run_sync_command(c->peer, c->json, ctx.config_dir, ctx.mesh);
  if (auto* c = std::get_if<Peers>(&cmd)) co_return co_await run_peers_listing_command(ctx.config_dir, ctx.mesh, c->json);
  if (auto* c = std::get_if<Pair>(&cmd)) co_return co_await run_pair_command(*c, ctx);
  if (auto* c = std::get_if<Daemon>(&cmd)) {
    // `-v daemon`: the debug lines of every topic on standard error.
    if (ctx.verbose) enable_debug_log();
    co_return co_await daemon::run_daemon(c->port);
  }
  if (auto* c = std::get_if<Watch>(&cmd)) co_return co_await run_watch_command(*c, ctx.mesh);
  if (auto* c = std::get_if<Hook>(&cmd)) co_return co_await run_hook_command(c->command, ctx.config_dir, ctx.mesh);
  if (auto* c = std::get_if<Update>(&cmd)) co_return co_await run_update_command(*c, ctx);
  co_return not_in_this_build();
}

}  // namespace

rt::Task<Status> dispatch_command(const cli::Cli& cli, const RunContext& ctx) {
  // Nothing stored or sent on the defaults' guess of the mesh.
  if (ctx.registry_error && stores_or_sends_clips(cli.command)) co_return *ctx.registry_error;
  Status s = co_await run_arm(cli, ctx);
  if (!s && is_not_in_this_build(s.error())) co_return not_available(cli);
  co_return s;
}

}  // namespace qf
