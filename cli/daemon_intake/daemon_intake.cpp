/*
 * Builds the daemon's two clip callbacks, both of which run apply_clip_hooks. The first passes the
 * origin "local" and the given disposition and drops the result; the remote one passes the clip's
 * origin without a disposition and returns the outcome.
 */
#include "cli/daemon_intake/daemon_intake.hpp"

#include "cli/clip_seams/clip_seams.hpp"

namespace qf {

daemon::DaemonSeams command_line_daemon_seams() {
  daemon::DaemonSeams seams;
  seams.apply_clip_hooks = [](const IpcStoredClip& clip, const std::string& mesh,
                              const std::optional<HookDisposition>& disposition) -> rt::Task<void> {
    (void)co_await apply_clip_hooks(clip, mesh, "local", disposition);
  };
  seams.remote_clip_intake = [](const IpcStoredClip& clip, const std::string& mesh,
                                const std::string& origin) -> rt::Task<HookDisposition> {
    co_return co_await apply_clip_hooks(clip, mesh, origin, std::nullopt);
  };
  return seams;
}

}  // namespace qf
