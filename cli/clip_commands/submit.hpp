#pragma once
// Handing a clip stored on this device to the clip intake: the daemon's over
// the local socket, else the same intake (core/hooks) in this process.

#include <functional>
#include <optional>
#include <string>

#include "core/hooks/disposition.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"

namespace qf {

// Never fails. Returns the disposition in force after the intake. With
// `push`, the clip goes to the mesh's peers before its intake: the daemon
// pushes it over the connections it keeps; without a daemon (or with one of
// an earlier build, which does not push for a command) `push` runs here.
rt::Task<HookDisposition> submit_local_clip(vault::StoredClipEntry entry, std::string mesh,
                                            std::optional<HookDisposition> disposition,
                                            std::function<rt::Task<void>()> push = {});

}  // namespace qf
