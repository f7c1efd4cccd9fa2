#include "core/ipc/daemon_control.hpp"

#include <unistd.h>

#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/ipc/client.hpp"

namespace qf::ipc {

namespace {

using namespace std::chrono_literals;

// The service manager and pkill get generous limits: a start can be slow, but
// a command must never hang on a wedged tool for ever.
constexpr std::chrono::milliseconds kServiceTimeout = 30s;
constexpr std::chrono::milliseconds kPkillTimeout = 10s;

rt::Task<bool> daemon_answers() {
  IpcRequest ping = req::Ping{};
  auto answer = co_await send_ipc_request(ping);
  co_return answer.ok() && std::holds_alternative<resp::Pong>(*answer);
}

ProcessSpec quiet(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdout_mode = StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  spec.timeout = timeout;
  return spec;
}

// Takes the ProcessSpec by reference: GCC 12 may destroy a by-value argument built
// inside a co_await expression twice.
rt::Task<bool> run_quietly(const ProcessSpec& spec) {
  auto r = co_await rt::run_blocking([&spec] { return run_process(spec); });
  co_return r.ok() && r->success();
}

}  // namespace

rt::Task<DaemonStart> ensure_daemon_running_with(const std::string& exe) {
  if (co_await daemon_answers()) co_return DaemonStart::kAnswering;

  std::vector<std::string> start_argv = {"systemctl", "--user", "start", "quillfern"};
  ProcessSpec start = quiet(std::move(start_argv), kServiceTimeout);
  start.stdin_mode = StreamMode::kInherit;
  if (co_await run_quietly(start)) {
    co_await rt::sleep_for(60ms);
    if (co_await daemon_answers()) co_return DaemonStart::kStarted;
  }

  if (exe.empty()) co_return DaemonStart::kNotStarted;
  std::vector<std::string> daemon_argv = {exe, "daemon"};
  ProcessSpec daemon = quiet(std::move(daemon_argv), 0ms);
  daemon.new_session = true;  // outlives the terminal and process group of this command
  co_return spawn_detached(daemon).ok() ? DaemonStart::kStarted : DaemonStart::kNotStarted;
}

rt::Task<DaemonStart> ensure_daemon_running() {
  // A private configuration or socket is a test's or a second node's: its
  // commands never start a daemon (which would take the default ports).
  if (env_is_set("QUILLFERN_CONFIG_DIR") || env_is_set("QUILLFERN_IPC_SOCKET"))
    co_return co_await daemon_answers() ? DaemonStart::kAnswering : DaemonStart::kNotStarted;
  std::string exe = current_exe_path().value_or("");
  co_return co_await ensure_daemon_running_with(exe);
}

rt::Task<bool> wait_for_daemon(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (co_await daemon_answers()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await rt::sleep_for(100ms);
  }
}

rt::Task<void> restart_daemon(std::function<void()> migrate_unit) {
  if (env_is_set("QUILLFERN_CONFIG_DIR") || env_is_set("QUILLFERN_IPC_SOCKET")) co_return;
  if (migrate_unit) co_await rt::run_blocking([&migrate_unit] { migrate_unit(); });
  // Only this user's daemons: under root an unrestricted pattern would end
  // every user's daemon on the machine.
  std::vector<std::string> kill_argv = {"pkill", "-U", std::to_string(::getuid()), "-f", kDaemonProcessPattern};
  ProcessSpec kill = quiet(std::move(kill_argv), kPkillTimeout);
  (void)co_await run_quietly(kill);
  std::vector<std::string> restart_argv = {"systemctl", "--user", "restart", "quillfern"};
  ProcessSpec restart = quiet(std::move(restart_argv), kServiceTimeout);
  (void)co_await run_quietly(restart);
  co_await rt::sleep_for(120ms);
  co_await ensure_daemon_running();
}

}  // namespace qf::ipc
