#pragma once
// The binaries this node hands out: platform ids and their aliases, where
// each artifact is looked for and which file is chosen, the manifest the node
// advertises, the normalising of a peer's manifest, and the staging
// directory of downloads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/binaries/manifest.hpp"

namespace qf::binaries {

// This node's platform, and the only one its updates ask for.
inline constexpr std::string_view kOwnPlatform = "linux-x64";

// Trimmed, then an alias ("linux-amd64", "macos-aarch64", …) mapped to its
// platform id by exact, case-sensitive match; any other text unchanged.
std::string normalize_binary_platform(std::string_view text);

// The file handed out as `name` ("quillfern", "quillfern.exe",
// "quillfern-desktop[.exe]", the two phone packages, "download/android-apk")
// for a platform (none or blank: "linux-x64"): the first candidate that is a
// regular file above 1024 bytes; among several executables the newest by
// embedded version. Any other name finds nothing without touching the disk.
std::optional<std::filesystem::path> locate_local_artifact(std::string_view name,
                                                          const std::optional<std::string>& platform);

// The version of a candidate file, or of the main binary beside a companion
// that carries none.
std::optional<std::string> read_artifact_version(const std::filesystem::path& path, std::string_view platform);

// The manifest this node advertises for a platform (none: "linux-x64"), its
// entries signed with the key of every mesh of the node. Never fails.
BinaryManifest select_advertised_build(const std::optional<std::string>& platform);

// A peer's manifest with its platform normalised and, when its "quillfern"
// is byte for byte a local build carrying a newer version, that version.
BinaryManifest normalize_peer_manifest(BinaryManifest m);

// "staging" in the configuration directory, else "binary-staging" in the
// runtime directory, each only when it is (or can be made) private.
std::filesystem::path binary_staging_dir();

}  // namespace qf::binaries
