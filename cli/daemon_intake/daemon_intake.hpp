#pragma once
// The clip intake a daemon started from the command line plugs in (the
// hook engine's, until it moves below daemon/): the same for `quillfern
// daemon` and the tray's in-process daemon.

#include "daemon/runtime/daemon.hpp"

namespace qf {

daemon::DaemonSeams command_line_daemon_seams();

}  // namespace qf
