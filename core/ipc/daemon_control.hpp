#pragma once
// Making sure a daemon answers on the IPC socket, and replacing it after an
// update. Best effort: nothing is printed and nothing is reported.

#include <functional>
#include <string>

#include "core/runtime/runtime.hpp"

namespace qf::ipc {

// Ping; else `systemctl --user start quillfern`, 60 ms, ping again; else a
// detached "<exe> daemon" in a new session with its streams on /dev/null.
rt::Task<void> ensure_daemon_running();
// The same with the executable to start named (tests).
rt::Task<void> ensure_daemon_running_with(const std::string& exe);

// Nothing when QUILLFERN_CONFIG_DIR or QUILLFERN_IPC_SOCKET is present.
// Otherwise: `migrate_unit` (the service unit update, when given), pkill of
// this user's daemons, `systemctl --user restart quillfern`, 120 ms, then
// ensure_daemon_running.
rt::Task<void> restart_daemon(std::function<void()> migrate_unit = {});

// The pkill pattern: an absolute path ending in the program name, a blank,
// then "daemon" anywhere later.
inline constexpr const char* kDaemonProcessPattern = "^/[^ ]*/quillfern .*daemon";

}  // namespace qf::ipc
