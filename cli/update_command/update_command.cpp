/*
 * Runs the update command as one coroutine: an optional trigger to the peers, then a local update
 * from a checkout or the mesh, then the phone app and the announcement to the peers. A local
 * update that fails ends the command before anything is announced. Processes, file copies and
 * registry reads run through rt::run_blocking; their closures capture locals by reference, which
 * holds because each job is awaited before the frame moves on. Progress and warnings go to
 * standard error.
 */
#include "cli/update_command/update_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/binaries/source_repo.hpp"
#include "core/config/peer_registry.hpp"
#include "core/discovery/discovery.hpp"
#include "core/peer_tls/certificate.hpp"
#include "core/ipc/daemon_control.hpp"
#include "daemon/sync/fan_out.hpp"
#include "daemon/sync/peer_reach.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/task_set.hpp"
#include "daemon/update/android_deploy.hpp"
#include "daemon/update/companion.hpp"
#include "daemon/update/mesh_update.hpp"
#include "daemon/update/unit_migration.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both fan-outs below send this id; a trigger aimed at one host goes through send_update_trigger
// instead.
constexpr std::string_view kUpdateControlId = "__control__:update";
constexpr auto kPeerRestartPause = 2500ms;
// git may ask for credentials and a release build takes long; neither may
// hold the command for ever.
constexpr std::chrono::milliseconds kGitLimit = 600s;
// Applies to each build step separately, so configuring and compiling may each take two hours.
constexpr std::chrono::milliseconds kBuildLimit = 7200s;

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Quoting comes first and sanitizing last, so what reaches the terminal has passed the sanitizer
// whatever bytes the path holds.
std::string debug_path(const fs::path& p) { return sanitize_for_terminal(quote_str(p.native())); }

std::optional<fs::path> repo_option(const cli::Update& o) {
  if (o.repo) return *o.repo;
  return std::nullopt;
}

// The trigger of `--remote --host`: only the trusted peers that host names
// (by id, or at that address), each over TLS to its pinned certificate. A
// peer without one is named and told nothing.
rt::Task<size_t> trigger_peers_at(std::string host, std::string mesh, fs::path config_dir) {
  std::vector<sync::PeerRoute> targets;
  std::string origin, unpinned;
  co_await rt::run_blocking([&] {
    origin = sync::local_peer_id_or(config_dir, "node-local");
    auto reg = load_peer_registry_for_mesh(config_dir, mesh);
    // A registry that cannot be loaded leaves the targets empty, and the caller then reports 0
    // peers.
    if (!reg) return;
    for (const auto& [key, e] : reg->peers) {
      // Revocation is looked up by the registry key, apart from the trust flag: an entry still
      // marked trusted is skipped once its key is revoked.
      if (!e.is_trusted || reg->revoked.count(key)) continue;
      if (!eq_ignore_ascii_case(key, trim(host)) && !eq_ignore_ascii_case(trim(e.host), trim(host)) &&
          !eq_ignore_ascii_case(trim(e.verified_host), trim(host)))
        continue;
      if (auto route = sync::route_to_peer(e)) targets.push_back(std::move(*route));
      else if (!tls::is_pinned_fingerprint(e.cert_fingerprint))
        unpinned += fmt::format("⚠️  Peer '{}' was paired by an earlier build and must pair again: no trigger sent.\n",
                                sanitize_for_terminal(e.peer_id));
    }
  });
  if (!unpinned.empty()) std::fwrite(unpinned.data(), 1, unpinned.size(), stderr);
  auto ex = co_await asio::this_coro::executor;
  sync::TaskSet<bool> tasks(ex);
  // Every trigger is spawned before the first result is awaited, so one slow peer does not delay
  // sending to the others.
  for (auto& t : targets) tasks.spawn(sync::send_update_trigger(std::move(t), origin));
  size_t n = 0;
  // Counts only the triggers that returned true: three targets with one false give 2.
  while (auto ok = co_await tasks.next())
    if (*ok) ++n;
  co_return n;
}

rt::Task<void> restart_companion_and_daemon() {
  co_await rt::run_blocking([] { update::restart_desktop_companion(); });
  std::function<void()> migrate = [] { update::migrate_systemd_user_unit(); };
  co_await ipc::restart_daemon(std::move(migrate));
}

// The child shares this terminal, so git can prompt and build output shows as it comes. An Error
// means the process could not be run; a process that ran and failed is a non-zero value, and
// callers must check both.
Result<int> run_inherited(std::vector<std::string> argv, const fs::path& cwd, std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = StreamMode::kInherit;
  spec.stdout_mode = StreamMode::kInherit;
  spec.stderr_mode = StreamMode::kInherit;
  spec.working_dir = cwd.string();
  spec.timeout = limit;
  QF_TRY(r, run_process(spec));
  // An unsuccessful run whose exit code is still 0 becomes 1, so that callers comparing with 0 do
  // not take it for success.
  return r.success() ? 0 : (r.exit_code != 0 ? r.exit_code : 1);
}

// Follows symlinks, so a dangling link counts as absent, as does a path that cannot be examined.
bool exists_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Copies the build over one install target through its "new" sibling.
bool install_build(const fs::path& built, const fs::path& target) {
  fs::path fresh = update::sibling_path(target, "new");
  std::error_code ec;
  fs::copy_file(built, fresh, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  // The rename swaps the finished copy in at once. Writing into the target directly would fail
  // while that binary is running, and an interrupted copy would leave it truncated.
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

rt::Task<Status> source_build(fs::path repo) {
  say(fmt::format("Updating QuillFern from local source repository in {}...", debug_path(repo)));
  // With --ff-only a checkout that has diverged from its upstream stops the update here instead of
  // gaining a merge commit.
  std::vector<std::string> pull{"git", "pull", "--ff-only"};
  Result<int> pulled = Error("not run");
  co_await rt::run_blocking([&] { pulled = run_inherited(pull, repo, kGitLimit); });
  if (!pulled) co_return Error("Failed to execute 'git pull --ff-only'", std::move(pulled).error());
  if (*pulled != 0) co_return Error(fmt::format("'git pull --ff-only' failed in {}", quote_str(repo.native())));

  std::string tool = "cmake";
  auto home = binaries::home_dir();
  // A cmake in the user's own ~/.local/bin wins over the one on PATH; without a home directory
  // PATH decides.
  if (home && exists_following(*home / ".local/bin/cmake")) tool = (*home / ".local/bin/cmake").string();
  say(fmt::format("Building release binary with {}...", sanitize_for_terminal(quote_str(tool))));
  const fs::path build_dir = repo / binaries::kReleaseDir;
  // Order matters: the first step generates the Ninja tree that the second one builds.
  std::vector<std::vector<std::string>> steps{
      {tool, "-S", repo.string(), "-B", build_dir.string(), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"},
      {tool, "--build", build_dir.string(), "--target", "quillfern"}};
  for (const auto& step : steps) {
    std::string shown;
    // The joined text is only for error messages. The process gets the argument vector itself, so
    // a space in the repository path does not split an argument.
    for (const auto& a : step) shown += (shown.empty() ? "" : " ") + a;
    Result<int> built = Error("not run");
    co_await rt::run_blocking([&] { built = run_inherited(step, repo, kBuildLimit); });
    if (!built) co_return Error(fmt::format("Failed to execute the release build '{}'", shown), std::move(built).error());
    if (*built != 0)
      co_return Error(fmt::format("The release build '{}' failed in {}", shown, quote_str(repo.native())));
  }

  const fs::path output = build_dir / "quillfern";
  if (exists_following(output)) {
    std::vector<fs::path> targets{repo / "dist/bundle/quillfern"};
    if (home) {
      targets.push_back(*home / ".local/lib/quillfern/quillfern");
      targets.push_back(*home / ".local/bin/quillfern");
    }
    for (const auto& t : targets) {
      // A missing binary is still installed when its directory exists: with ~/.local/bin present
      // but no quillfern in it, one is created. Directories themselves are not created.
      if (!exists_following(t) && !exists_following(t.parent_path())) continue;
      bool done = false;
      co_await rt::run_blocking([&] { done = install_build(output, t); });
      if (done) say(fmt::format("✓ Updated installed binary at {}", sanitize_for_terminal(t.string())));
    }
  }
  // Comes after the copies, so that the restarted processes can start from the new binary.
  co_await restart_companion_and_daemon();
  say("✓ Local source build update complete.");
  co_return Status{};
}

rt::Task<Status> mesh_run(const cli::Update& o, const std::string& mesh) {
  say(fmt::format("Checking for distributed QuillFern update across mesh [{}]...", sanitize_for_terminal(mesh)));
  auto r = co_await update::run_mesh_update(mesh, o.host, o.force, update::UpdateCaller::kCommandLine);
  if (!r) {
    std::string text;
    // Flattens the cause chain into one message, outermost first, as in "a: b: c".
    for (const auto& part : r.error().chain()) text += (text.empty() ? "" : ": ") + part;
    co_return Error("Mesh binary update failed: " + text);
  }
  // False means nothing was installed, so nothing is restarted. The caller still goes on to the
  // phone app and the broadcast.
  if (!*r) {
    say(fmt::format("✓ QuillFern is already up-to-date (v{}).", kVersion));
    co_return Status{};
  }
  co_await restart_companion_and_daemon();
  say("✓ QuillFern binary update complete: installed latest version.");
  co_return Status{};
}

rt::Task<void> probe_peers(const RunContext& ctx) {
  (void)co_await discovery::probe_lan_peers(ctx.config_dir, ctx.mesh);
}

}  // namespace

rt::Task<Status> run_update_command(cli::Update o, RunContext ctx) {
  const std::string mesh = ctx.mesh;
  const std::optional<fs::path> repo = repo_option(o);
  // The peer --host names (an id, or an address without a port it may carry).
  std::optional<std::string> host;
  // Used only to pick or leave out peers; mesh_run receives o.host as it was given.
  if (o.host) host = update::parse_update_target(*o.host).host;
  if (o.remote) {
    say("Broadcasting remote self-update command ('__control__:update') to paired mesh peers...");
    size_t n = 0;
    if (host) n = co_await trigger_peers_at(*host, mesh, ctx.config_dir);
    else n = co_await sync::fan_out_to_trusted_peers(std::string(kUpdateControlId), mesh);
    say(fmt::format("✓ Sent remote update trigger to {} online peer(s).", n));
    co_await rt::run_blocking([&] { update::deploy_android_apk(repo); });
    if (n != 0) co_await rt::sleep_for(kPeerRestartPause);
    co_await probe_peers(ctx);
    // --remote alone ends here; together with --local-only it goes on to update this node too.
    if (!o.local_only) co_return Status{};
  }

  std::optional<fs::path> checkout = repo;
  // The variable matters only without --repo. If no checkout is found, the update comes from the
  // mesh.
  if (!checkout && env_is_set("QUILLFERN_BUILD_SOURCE"))
    co_await rt::run_blocking([&] { checkout = binaries::find_source_repo(); });
  Status local;
  if (checkout) {
    fs::path dir = *checkout;
    local = co_await source_build(std::move(dir));
  } else {
    local = co_await mesh_run(o, mesh);
  }
  if (!local) co_return local;

  co_await rt::run_blocking([&] { update::deploy_android_apk(repo); });
  // Past this point the command only deals with other nodes, which --local-only rules out.
  if (o.local_only) co_return Status{};
  // The peer that served the build (--host, an id or an address) is left
  // out: it has it.
  size_t n = co_await sync::fan_out_to_trusted_peers(std::string(kUpdateControlId), mesh, host, host);
  if (n != 0) {
    say(fmt::format("✓ Broadcast update signal to {} online peer(s) in mesh [{}].", n, sanitize_for_terminal(mesh)));
    // Gives the peers just triggered time to restart before they are probed; with none reached
    // there is nothing to wait for.
    co_await rt::sleep_for(kPeerRestartPause);
  }
  co_await probe_peers(ctx);
  co_return Status{};
}

}  // namespace qf
