#pragma once
// Handing the companion phone app to every Android device attached over adb
// after an update from the command line.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::update {

// The serials of `adb devices` output whose state is "device" (the heading
// line skipped).
std::vector<std::string> ready_adb_devices(std::string_view adb_devices_output);

// The first package found (the checkout's dist/mobile, its versioned release
// package, the user's and the system's platform folders), installed with
// `adb -s <serial> install -r -g` on every ready device; one "✓ Deployed …"
// line per device that took it. `checkout` none: find_source_repo. Silent
// otherwise.
void deploy_android_apk(const std::optional<std::filesystem::path>& checkout);

}  // namespace qf::update
