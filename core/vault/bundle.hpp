#pragma once
// The two file containers of a files clip: the bundle "QFFILES1" (the files'
// bytes inside the payload) and the manifest "QFMETA1\n" (names, sizes and
// paths of files that stay on the device that copied them).
//
// Readers of these containers take outside input: they return nothing, never
// an error, for anything malformed; the operations that act on files return
// errors with messages.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf::vault {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileBundleMagic = "QFFILES1";
inline constexpr std::string_view kMetaManifestMagic = "QFMETA1\n";
inline constexpr uint32_t kMaxBundleEntries = 10000;

struct FileBundleEntry {
  std::string name;
  std::string data;
};

struct MetaManifestEntry {
  std::string name;
  uint64_t size = 0;
  fs::path source;
};

struct MetaManifestListing {
  uint64_t total = 0;
  std::vector<MetaManifestEntry> entries;
};

struct MetaManifestSummary {
  std::string text;
  uint64_t total = 0;
};

std::string encode_file_bundle(const std::vector<FileBundleEntry>& entries);
std::optional<std::string> summarize_file_bundle(std::string_view payload);
std::optional<MetaManifestSummary> summarize_meta_manifest(std::string_view payload);
// The distinct top-level sources of the manifest that exist on this device.
std::optional<std::vector<fs::path>> parse_meta_manifest(std::string_view payload);
std::optional<MetaManifestListing> list_meta_manifest_entries(std::string_view payload);

// A name from a container or a peer as a safe relative path: plain
// components only, never empty ("file.bin"), never climbing out.
std::string path_to_slash_string(std::string_view name);

// What unpacking does about a name that is already taken in the target.
enum class ExistingNames {
  // The clip's own folder in the transfer area: ours, made private, and a
  // file written there before is replaced.
  kReplace,
  // A folder the user chose (the working directory, --out): its mode is left
  // alone and nothing in it is replaced or followed; an entry whose name is
  // taken gets the next free "name (n).ext" (a folder "name (n)").
  kKeepAndRename,
};

// Copies of a manifest's sources made in the target beforehand (a receiver
// writes the user's copy as the bytes arrive), under hidden names of their
// own: source path as the manifest lists it -> name in the target.
using PreparedCopies = std::map<std::string, std::string>;

// Writes a bundle's files into `target` (or copies a manifest's local
// sources there) and returns the distinct top-level paths it produced. A
// missing target is created private. Nothing is written outside the target:
// names are sanitised and every step below it refuses symbolic links. A
// source with a prepared copy of its size gets that file under the name a
// copy would take, instead of a copy.
Result<std::vector<fs::path>> unpack_payload_files(std::string_view payload, const fs::path& target,
                                                   ExistingNames existing = ExistingNames::kReplace,
                                                   const PreparedCopies* prepared = nullptr);
// Reads every source a manifest lists into one bundle (what an origin sends
// for a pull of a manifest clip).
Result<std::string> pack_manifest_sources(std::string_view manifest);

// That bundle planned without reading the files: each part is some framing
// bytes, then `file_size` bytes of `file` (its size when planned). The
// bundle is the parts in order; `total` its length. The same checks and
// errors as pack_manifest_sources; a source that is not a regular file is
// refused.
struct BundlePlan {
  struct Part {
    std::string literal;
    fs::path file;
    uint64_t file_size = 0;
  };
  std::vector<Part> parts;
  uint64_t total = 0;
};
Result<BundlePlan> plan_manifest_bundle(std::string_view manifest);
// The local paths of a files clip: a manifest's sources where they lie, or
// the bundle unpacked into `transfer_dir`.
Result<std::vector<fs::path>> resolve_clip_file_paths_in(std::string_view payload, const fs::path& transfer_dir);

}  // namespace qf::vault
