#pragma once
// The tray's 2-second poll: cheap file times, and a reload of the model only
// when they (or the active mesh) changed.

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/runtime/runtime.hpp"
#include "desktop/tray/sni.hpp"

namespace qf::tray {

inline constexpr std::chrono::seconds kRefreshPeriod{2};

// Runs for ever. `at_load` is the fingerprint taken just before the model
// was loaded: a change made while the applet started is picked up by the
// first pass (without it, the first pass only records the fingerprint). A
// binding whose bus is gone is skipped.
rt::Task<void> refresh_tray_state(std::filesystem::path dir, std::shared_ptr<TrayBinding> binding,
                                  std::string at_load = {});

}  // namespace qf::tray
