#pragma once
// Making sure a daemon answers on the IPC socket, and replacing it after an
// update. Best effort: nothing is printed and nothing is reported.

#include <chrono>
#include <functional>
#include <string>

#include "core/runtime/runtime.hpp"

namespace qf::ipc {

// What ensure_daemon_running found or did.
enum class DaemonStart {
  kAnswering,   // a daemon answered the first ping
  kStarted,     // one was started (the service answered, or a detached daemon is on its way)
  kNotStarted,  // none answers and none could be started
};

// Ping; else `systemctl --user start quillfern`, 60 ms, ping again; else a
// detached "<exe> daemon" in a new session with its streams on /dev/null.
// With QUILLFERN_CONFIG_DIR or QUILLFERN_IPC_SOCKET present, only the ping:
// such a client never starts a daemon.
rt::Task<DaemonStart> ensure_daemon_running();
// The same with the executable to start named (tests).
rt::Task<DaemonStart> ensure_daemon_running_with(const std::string& exe);

// Pings every 100 ms until a daemon answers (true) or `limit` has passed
// (false): for a command that just started one and shows what it says.
rt::Task<bool> wait_for_daemon(std::chrono::milliseconds limit);

// Nothing when QUILLFERN_CONFIG_DIR or QUILLFERN_IPC_SOCKET is present.
// Otherwise: `migrate_unit` (the service unit update, when given), pkill of
// this user's daemons, `systemctl --user restart quillfern`, 120 ms, then
// ensure_daemon_running.
rt::Task<void> restart_daemon(std::function<void()> migrate_unit = {});

// The pkill pattern: an absolute path ending in the program name, a blank,
// then "daemon" anywhere later.
inline constexpr const char* kDaemonProcessPattern = "^/[^ ]*/quillfern .*daemon";

}  // namespace qf::ipc
