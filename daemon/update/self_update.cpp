/*
 * Runs at most one self-update at a time and replaces the process when it succeeds.
 * spawn_self_update counts the request, takes the in_progress flag and starts a detached thread,
 * which drives the mesh update on a private io_context. After an update the thread restarts the
 * companion and re-executes the daemon, and the flag vanishes with the old image. Paths that stay
 * in this process have to clear the flag, or later requests would be dropped.
 */
#include "daemon/update/self_update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/binaries/artifacts.hpp"
#include "daemon/update/companion.hpp"
#include "daemon/update/install.hpp"
#include "daemon/update/mesh_update.hpp"

namespace qf::update {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kCmdlineCap = 64 * 1024;
constexpr auto kPauseBeforeExec = 500ms;

std::atomic<bool> in_progress{false};
std::atomic<uint64_t> requests{0};
std::mutex g_run_mu;
// The object is deliberately left undeleted, so a detached thread can still read it while the
// process exits. Callers hold g_run_mu.
SelfUpdateRun& run_seam() {
  static SelfUpdateRun* run = new SelfUpdateRun();
  return *run;
}

void trace(uint64_t n, const std::optional<std::string>& target, bool force, bool dropped) {
  if (!env_is_set("QUILLFERN_TRACE_SELF_UPDATE")) return;
  std::string line = fmt::format("quillfern: self-update request {} from '{}'{}{}\n", n,
                                 sanitize_for_terminal(target.value_or("")), force ? ", forced" : "",
                                 dropped ? ", dropped (a run is under way)" : "");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Every descriptor this process holds goes with the old image: the new one
// must bind the same port and take the same locks.
void close_everything_on_exec() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    auto fd = parse_plus_u64(e->d_name);
    // Standard input, output and error stay open for the new image. The directory's own descriptor
    // is skipped because closedir ends it.
    if (!fd || *fd < 3 || static_cast<int>(*fd) == own) continue;
    // Marks rather than closes, so that the daemon keeps its sockets and locks if execv fails.
    set_close_on_exec(static_cast<int>(*fd));
  }
  ::closedir(d);
}

// Replaces the process image; returns only when that failed.
void reexec_daemon() {
  std::optional<std::string> program = current_exe_path();
  if (!program) {
    if (auto found = binaries::locate_local_artifact("quillfern", std::nullopt)) program = found->string();
  }
  if (!program) return;
  std::vector<std::string> own = own_command_line();
  std::vector<std::string> args = reexec_arguments(own);
  std::this_thread::sleep_for(kPauseBeforeExec);
  nudge_terminal_redraw();
  std::vector<char*> argv;
  // argv[0] stays what the process was started as.
  std::string argv0 = own.empty() ? *program : own.front();
  // These pointers refer into argv0 and args, so neither may change before execv; the closing null
  // pointer is required by it.
  argv.push_back(argv0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Output still buffered in this process would be lost when the image is replaced.
  std::fflush(stdout);
  std::fflush(stderr);
  close_everything_on_exec();
  ::execv(program->c_str(), argv.data());
}

rt::Task<bool> triggered_mesh_update(std::optional<std::string> target, bool force) {
  if (target) {
    auto first = co_await run_mesh_update("default", target, force, UpdateCaller::kDaemon);
    // An error and "nothing newer" count alike: either way the whole mesh is asked next.
    if (first && *first) co_return true;
    auto second = co_await run_mesh_update("default", std::nullopt, force, UpdateCaller::kDaemon);
    co_return second && *second;
  }
  auto only = co_await run_mesh_update("default", std::nullopt, force, UpdateCaller::kDaemon);
  co_return only && *only;
}

void run_self_update_thread(std::optional<std::string> target, bool force) {
  SelfUpdateRun seam;
  {
    // Copied under the lock and called after its release, so a long run does not block
    // set_self_update_run.
    std::lock_guard lock(g_run_mu);
    seam = run_seam();
  }
  if (seam) {
    seam(std::move(target), force);
    in_progress.store(false);
    return;
  }
  bool updated = false;
  try {
    asio::io_context io(1);
    // Keeps io.run() going while the coroutine waits on work done elsewhere, such as the blocking
    // pool. The completion handler resets it, and io.run() can then return.
    auto guard = asio::make_work_guard(io);
    auto task = triggered_mesh_update(std::move(target), force);
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, bool r) {
      updated = !e && r;
      guard.reset();
    });
    io.run();
  } catch (...) {
    updated = false;
  }
  if (updated) {
    restart_desktop_companion();
    reexec_daemon();
  }
  // Reached when nothing was installed or the re-execution failed; a later request may then try
  // again.
  in_progress.store(false);
}

}  // namespace

std::vector<std::string> own_command_line() {
  auto raw = read_file_capped("/proc/self/cmdline", kCmdlineCap);
  std::vector<std::string> out;
  if (!raw) return out;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    // Each argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b", and the final NUL adds
    // no extra empty entry.
    out.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

std::vector<std::string> reexec_arguments(const std::vector<std::string>& own) {
  std::vector<std::string> args;
  if (own.size() > 1) args.assign(own.begin() + 1, own.end());
  // The word may stand at any position: "x -v daemon" keeps "-v daemon", while "x update" becomes
  // "daemon" alone.
  for (const auto& a : args)
    if (a == "daemon" || a == "tray") return args;
  return {"daemon"};
}

void spawn_self_update(std::optional<std::string> target, bool force) {
  uint64_t n = requests.fetch_add(1) + 1;
  bool idle = false;
  if (!in_progress.compare_exchange_strong(idle, true)) {
    trace(n, target, force, true);
    return;
  }
  trace(n, target, force, false);
  try {
    std::thread(run_self_update_thread, std::move(target), force).detach();
  } catch (const std::exception&) {
    // No thread, no run: the flag must not stay taken for ever.
    in_progress.store(false);
  }
}

void set_self_update_run(SelfUpdateRun run) {
  std::lock_guard lock(g_run_mu);
  run_seam() = std::move(run);
}

bool self_update_in_progress() { return in_progress.load(); }

uint64_t self_update_call_count() { return requests.load(); }

}  // namespace qf::update
