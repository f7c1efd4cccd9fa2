#pragma once
// A selection of files as a files clip: a manifest of files that stay here
// ("QFMETA1\n") or a bundle that carries their bytes ("QFFILES1").

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf {

inline constexpr size_t kManifestEntryLimit = 100000;
inline constexpr size_t kBundleEntryLimit = 128;
inline constexpr uint64_t kMaxTransferBytes = 268435456;  // 256 MiB

struct SelectionPayload {
  std::string bytes;
  // Files were left out because the entry limit was reached.
  bool truncated = false;
};

Result<SelectionPayload> collect_selection_files(const std::vector<std::filesystem::path>& paths);
Result<SelectionPayload> pack_selection_files(const std::vector<std::filesystem::path>& paths);

// Writes a copy payload above the inline limit into a new private folder of
// the transfer files directory and returns the manifest of that one file.
Result<std::string> spill_inline_overflow(std::string_view payload, std::string_view file_name);

}  // namespace qf
