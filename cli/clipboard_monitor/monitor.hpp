#pragma once
// The background clipboard monitor of the tray: every change of the desktop
// clipboard becomes a local clip of the active mesh, except content this
// device put there itself and content already among the newest clips.

#include <optional>
#include <string>

#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"

namespace qf {

// The thread body (run it on a thread named "quillfern-clipmon"). Picks
// wl-paste --watch under Wayland, XFixes selection events under X11, else
// polling; returns only when the monitor gives up.
void run_clipboard_monitor();

// Waits for X11 clipboard changes and runs a tick for each; returns only with
// the reason it cannot (or can no longer) watch.
std::string watch_x11_clipboard();

bool is_gnome_wayland();

// One capture step.
void clipboard_monitor_tick();

// The follow-up of a captured clip: the peers, then the intake.
rt::Task<void> submit_monitor_clip(vault::StoredClipEntry entry, std::string mesh);

// Marks what is on the clipboard now as this device's own, so that content
// present before the monitor started is never captured.
void take_clipboard_baseline();

}  // namespace qf
