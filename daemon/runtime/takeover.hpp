#pragma once
// Making room on the default port: older daemons of this user that serve it
// are ended, and a desktop web engine that holds UDP 5288 is stopped.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qf::daemon {

inline constexpr uint16_t kDefaultPort = 5288;

// True when the argument list (program first) is "quillfern daemon" serving
// the default port: no recognised port option names another port.
bool is_default_port_daemon(const std::vector<std::string>& args);

// SIGTERM to every such daemon of this user, up to 15 checks 30 ms apart,
// then SIGKILL to the survivors and a last 30 ms pause. Reports nothing.
void end_older_daemons();

// When UDP 0.0.0.0:5288 cannot be bound: ends the desktop web engine and
// retries 20 times, 50 ms apart. Reports nothing.
void free_default_port();

bool is_process_alive(pid_t pid);

// Whether a UDP socket can be bound to 0.0.0.0 on `port` (closed at once).
bool udp_port_bindable(uint16_t port);

}  // namespace qf::daemon
