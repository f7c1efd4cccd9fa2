#pragma once
// What this node hands out to its peers for one platform, and its JSON form.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/base/error.hpp"

namespace qf::update {

struct BinaryInfo {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct BinaryManifest {
  std::string version;
  std::string platform;
  uint64_t timestamp_ms = 0;
  std::map<std::string, BinaryInfo> binaries;
  std::optional<std::string> android_apk_sha256;
  std::optional<uint64_t> android_apk_size;
};

// One compact JSON object: "version", "platform", "timestamp_ms",
// "binaries", then the two package fields only when set.
Result<std::string> serialize_binary_manifest(const BinaryManifest& m);

// Size and SHA-256 of a file, cached per path while its size and
// modification time stay the same.
Result<std::pair<uint64_t, std::string>> file_sha256_cached(const std::filesystem::path& path);

}  // namespace qf::update
