#pragma once
// The one intake of every clip that has just entered a mesh vault, whatever
// brought it there: a copy on this device (origin "local": the IPC server's
// Copy and NotifyClip, or the command line when no daemon answers) or a clip
// from a peer (origin "remote": AnnounceClip, sync rounds, Bluetooth).
//
// For a clip with a text form it evaluates the hook rules and the live watch
// subscriptions, publishes one WatchClipEvent, runs the matched rules'
// actions one after another and settles the disposition; a swallowed clip is
// deleted again (by its id, after the actions ran). The caller decides what
// follows: a swallowed clip from a peer is neither delivered nor shown.

#include <optional>
#include <string>

#include "core/hooks/disposition.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"

namespace qf {

// Never fails; nothing is reported or printed. `disposition` is the caller's
// own (keep when absent); the result is the stronger of it, the matched
// rules' and the matching subscriptions'.
rt::Task<HookDisposition> apply_clip_hooks(vault::StoredClipEntry entry, std::string mesh, std::string origin,
                                           std::optional<HookDisposition> disposition);

}  // namespace qf
