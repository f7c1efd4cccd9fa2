#pragma once
// The body of `quillfern daemon` (and of the tray's in-process daemon): room
// on the default port, the port choice, the node's files and identity, the
// background tasks, and the one TCP port shared by gRPC and the HTTP/1.1
// front end.

#include <cstdint>
#include <functional>
#include <optional>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "daemon/ipc_server/context.hpp"

namespace qf::daemon {

// What the caller plugs into the daemon from above: the clip intake that
// NotifyClip and the Copy follow-up run (unset: skipped), and the intake of
// clips from other devices with their origin and its disposition (Bluetooth;
// unset: every clip is kept).
struct DaemonSeams {
  decltype(IpcClipHooks::apply_clip_hooks) apply_clip_hooks;
  std::function<rt::Task<HookDisposition>(const IpcStoredClip& clip, const std::string& mesh,
                                          const std::string& origin)>
      remote_clip_intake;
};

// The effective port for a requested one: the requested port when it is 1024
// or more and free for UDP on 0.0.0.0, else one the system assigns.
uint16_t choose_effective_port(uint16_t requested);

// Returns only when start-up fails (with that step's error) or the gRPC
// server ends; prints nothing itself.
rt::Task<Status> run_daemon(uint16_t requested_port, DaemonSeams seams = {});

}  // namespace qf::daemon
