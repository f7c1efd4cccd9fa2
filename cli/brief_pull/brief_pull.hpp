#pragma once
// A short-lived command's quick look at its mesh's peers: one sync pass with
// every trusted peer at once, bounded by a budget. It never fails and prints
// nothing.

#include <chrono>
#include <filesystem>
#include <string>

#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"

namespace qf {

// Budgets of the callers.
inline constexpr std::chrono::milliseconds kPastePullBudget{800};
inline constexpr std::chrono::milliseconds kHistorySyncPullBudget{2500};
inline constexpr std::chrono::milliseconds kHistoryPullBudget{750};
inline constexpr std::chrono::milliseconds kHistoryRefreshPullBudget{800};

rt::Task<void> pull_from_peers_briefly(std::filesystem::path config_dir, std::string mesh, vault::VaultPaths vault,
                                       std::chrono::milliseconds budget);

}  // namespace qf
