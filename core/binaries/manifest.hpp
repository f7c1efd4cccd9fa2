#pragma once
// What a node can hand out to its peers for one platform: the binary
// manifest, its one JSON writer and its one reader. The daemon serves it, and
// the peer polls of the sync loop, the LAN refresh, the update run and the
// `update` command read it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf::binaries {

struct BinaryInfo {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  // Key id → lower-case hex HMAC of this entry, one per mesh key of the
  // writer (manifest_auth.hpp). Written only when not empty; readers that do
  // not know the member skip it.
  std::map<std::string, std::string> macs;
  bool operator==(const BinaryInfo&) const = default;
};

struct BinaryManifest {
  std::string version;
  std::string platform;
  uint64_t timestamp_ms = 0;
  std::map<std::string, BinaryInfo> binaries;
  std::optional<std::string> android_apk_sha256;
  std::optional<uint64_t> android_apk_size;
  bool operator==(const BinaryManifest&) const = default;
};

// One compact JSON object: "version", "platform", "timestamp_ms",
// "binaries" (each entry "name", "size", "sha256", then "macs" when there are
// any), then the two package fields only when set. Fails only on text that
// is not UTF-8.
Result<std::string> serialize_binary_manifest(const BinaryManifest& m);

// The strict reader: the four leading keys required, the package fields
// optional (null too), a repeated key an error except inside "binaries",
// where the later entry wins, unknown keys skipped; sizes and times are
// non-negative 64-bit integers. Also the positional form (arrays of 6 and 3
// values). "macs" is read when it is an object of strings and ignored
// otherwise.
Result<BinaryManifest> parse_binary_manifest(std::string_view text);

}  // namespace qf::binaries
