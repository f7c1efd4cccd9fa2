#pragma once
// The daemon updating itself: one run at a time on a thread of its own with
// its own runtime. The run asks the mesh "default" for a newer build
// (run_mesh_update), installs it, restarts the desktop companion and
// re-executes the daemon in place from the new file. The daemon never runs
// git or a build: source builds are the `update` command's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qf::update {

// target: the peer that prompted the run, if any: its id (a peer whose key
// proved it, the sync loop, an mDNS record), or an address ("host" or
// "host:port"; this node's own user on loopback); run_mesh_update resolves
// it to a pinned peer. force: install even a build of the same version. Returns at once; a
// request that comes while a run is under way is dropped. With
// QUILLFERN_TRACE_SELF_UPDATE set (any value) each request writes one line
// "quillfern: self-update request N from '<target>'" to standard error.
void spawn_self_update(std::optional<std::string> target, bool force);

// What the run's thread does in place of the update itself (tests that
// count requests, and must not update anything); empty: the real run.
using SelfUpdateRun = std::function<void(std::optional<std::string> target, bool force)>;
void set_self_update_run(SelfUpdateRun run);

// True while a run holds the flag.
bool self_update_in_progress();

// Requests made since the process started (dropped ones included).
uint64_t self_update_call_count();

// The arguments of the re-executed daemon: this process's own without the
// program name, or "daemon" alone when they name neither "daemon" nor "tray".
std::vector<std::string> reexec_arguments(const std::vector<std::string>& own_arguments);

// This process's arguments as /proc/self/cmdline lists them, the program
// name first (empty arguments kept).
std::vector<std::string> own_command_line();

}  // namespace qf::update
