#include "cli/dispatch/run_cli.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cli/command_line/command_line.hpp"
#include "cli/dispatch/rewrite.hpp"
#include "cli/peer_seams/peer_seams.hpp"
#include "core/base/text.hpp"
#include "core/config/mesh_names.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "daemon/mesh_wiring/mesh_wiring.hpp"
#include "desktop/dialogs/launchers.hpp"

namespace qf {

namespace {

void write_stream(const std::string& text, bool to_stderr) {
  std::FILE* f = to_stderr ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

RunContext make_run_context(const cli::Cli& cli) {
  RunContext ctx;
  ctx.config_dir = resolve_config_dir();
  auto reg = load_mesh_registry_or_fail(mesh_registry_path(ctx.config_dir));
  // An unreadable registry does not stop a read: the defaults stand in. The
  // arms that store or send clips refuse (dispatch_command).
  if (reg) {
    ctx.registry = std::move(reg).value();
  } else {
    ctx.registry_error = std::move(reg).error();
    ctx.registry = default_mesh_registry();
  }
  ctx.mesh_option = cli.mesh;
  // One spelling of a mesh from here on: the one meshes.json, the mesh's
  // files and the ids sent to peers ("<id>@work") carry.
  ctx.mesh = normalize_mesh_name(cli.mesh ? *cli.mesh : ctx.registry.active_mesh);
  if (ctx.mesh.empty()) ctx.mesh = "default";
  ctx.verbose = cli.verbose;
  return ctx;
}

}  // namespace

rt::Task<Status> run_cli(std::vector<std::string> args) {
  // Nothing may run on an argument that is not text: rewriting and matching
  // would see something other than what the user typed.
  for (size_t i = 1; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) {
      write_stream("Error: Argument " + quote_str(args[i]) + " is not valid UTF-8.\n", true);
      exit_process_now(2);
    }
  }
  auto rewritten = rewrite_arguments(args, ::isatty(0) == 1);
  auto parsed = cli::parse_command_line(rewritten);
  if (!parsed.cli) {
    write_stream(parsed.text, parsed.to_stderr);
    exit_process_now(parsed.status);
  }
  RunContext ctx = make_run_context(*parsed.cli);
  wiring::install_mesh_seams();
  // A purge of the preferences dialog tells the mesh's peers which clips are
  // gone. Waited for: a dialog of a short-lived command must not end the
  // process before the peers were told.
  dialogs::set_removal_sender([](std::vector<std::pair<std::string, std::vector<std::string>>> removals) {
    try {
      std::thread sender([r = std::move(removals)]() mutable {
        asio::io_context io{1};
        asio::co_spawn(io, join_peer_request_tasks(std::move(r)), asio::detached);
        io.run();
      });
      sender.join();
    } catch (const std::system_error&) {
    }
  });
  co_return co_await dispatch_command(*parsed.cli, ctx);
}

}  // namespace qf
