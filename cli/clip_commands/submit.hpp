#pragma once
// Handing a clip stored on this device to the clip intake: the daemon's over
// the local socket, else the same intake (core/hooks) in this process.

#include <optional>
#include <string>

#include "core/hooks/disposition.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"

namespace qf {

// Never fails. Returns the disposition in force after the intake.
rt::Task<HookDisposition> submit_local_clip(vault::StoredClipEntry entry, std::string mesh,
                                            std::optional<HookDisposition> disposition);

}  // namespace qf
