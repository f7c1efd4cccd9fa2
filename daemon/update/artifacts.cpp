/*
 * Offers the running executable as this node's one artifact, under the name "quillfern" and the
 * default platform. The manifest finds its file through the same lookup that callers use, so the
 * digest advertised is that of the file the lookup returns.
 */
#include "daemon/update/artifacts.hpp"

#include <fmt/format.h>

#include <array>

#include "core/base/clock.hpp"
#include "core/base/process.hpp"

namespace qf::update {

namespace {

constexpr std::array<std::string_view, 8> kPlatforms = {"linux-x64",  "linux-arm64", "linux-arm", "darwin-arm64",
                                                        "darwin-x64", "win-x64",     "win-arm64", "android"};

// A missing or unlisted platform becomes the default instead of an error, while a listed one is
// kept.
std::string platform_or_default(const std::optional<std::string>& platform) {
  if (platform)
    for (auto p : kPlatforms)
      if (*platform == p) return std::string(p);
  return std::string(kDefaultPlatform);
}

}  // namespace

BinaryManifest select_advertised_build(const std::optional<std::string>& platform) {
  BinaryManifest m;
  m.version = std::string(kAdvertisedVersion);
  m.platform = platform_or_default(platform);
  int64_t now = now_ms();
  // A clock set before 1970 would turn into a huge number in the unsigned field.
  m.timestamp_ms = now > 0 ? static_cast<uint64_t>(now) : 0;
  if (auto path = locate_local_artifact("quillfern", m.platform)) {
    // Without a digest the manifest still goes out, with no entry for the binary.
    if (auto digest = file_sha256_cached(*path)) {
      m.binaries["quillfern"] = BinaryInfo{"quillfern", digest->first, digest->second};
    }
  }
  return m;
}

Result<std::filesystem::path> locate_local_artifact(std::string_view name, const std::optional<std::string>& platform) {
  if (name != "quillfern" || platform_or_default(platform) != kDefaultPlatform)
    return Error(fmt::format("No local artifact named '{}'", name));
  auto exe = current_exe_path();
  if (!exe) return Error("The running executable cannot be found");
  return std::filesystem::path(*exe);
}

}  // namespace qf::update
