#pragma once
// The body of `quillfern daemon` (and of the tray's in-process daemon): room
// on the default port, the port choice, the node's files and identity, the
// background tasks, and the one TCP port shared by gRPC and the HTTP/1.1
// front end.

#include <cstdint>
#include <optional>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::daemon {

// The effective port for a requested one: the requested port when it is 1024
// or more and free for UDP on 0.0.0.0, else one the system assigns.
uint16_t choose_effective_port(uint16_t requested);

// Returns only when start-up fails (with that step's error) or the gRPC
// server ends; prints nothing itself.
rt::Task<Status> run_daemon(uint16_t requested_port);

}  // namespace qf::daemon
