#pragma once
// The background tray: `tray` starts `tray --foreground` as a detached child
// with its output in tray.log and its pid in tray.pid; `tray --stop` ends
// the applet recorded there.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "core/base/process_table.hpp"

namespace qf::tray {

std::filesystem::path tray_pid_file(const std::filesystem::path& dir);

// The number in tray.pid (surrounding white space trimmed); nothing when the
// file is missing, unreadable or not a 32-bit decimal number.
std::optional<pid_t> read_tray_pid(const std::filesystem::path& dir);

// The process `pid` when it is a running tray applet of this user: our real
// uid, pinned by a pidfd (so a signal never reaches a process that took over
// a freed id), and a command line holding "quillfern" and "tray" (or one
// that cannot be read).
std::optional<PinnedProcess> find_tray_process(pid_t pid);
bool is_tray_process(pid_t pid);

// Writes the pid file (the number, no line end).
void write_tray_pid(const std::filesystem::path& dir, pid_t pid);

// The line the applet writes once its item is on the session bus; the
// background start waits for it in tray.log (or the applet's end) before it
// says that the applet started.
std::string tray_published_line(pid_t pid);

// Prints its own line on standard error.
Status start_tray_background(const std::optional<std::string>& mesh);
void stop_tray_background();

// "exit status: 3", "signal: 9 (SIGKILL)", with " (core dumped)" when a core
// was written.
std::string describe_child_status(const ProcessResult& r);

}  // namespace qf::tray
