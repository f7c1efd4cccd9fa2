#pragma once
// The binaries this node hands out. For now only the running executable, as
// "quillfern" for the platform "linux-x64" (or no platform named); the full
// search for local artifacts and platforms comes with self-update.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "daemon/update/manifest.hpp"

namespace qf::update {

inline constexpr std::string_view kAdvertisedVersion = "0.13.0";
inline constexpr std::string_view kDefaultPlatform = "linux-x64";

// The manifest for a platform (none or one not known: "linux-x64"). Never fails.
BinaryManifest select_advertised_build(const std::optional<std::string>& platform);

// The local file served under `name` for `platform`. Names are identifiers
// compared whole, never path parts.
Result<std::filesystem::path> locate_local_artifact(std::string_view name, const std::optional<std::string>& platform);

}  // namespace qf::update
