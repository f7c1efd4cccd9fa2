#pragma once
// Pieces of the file containers that the unpacking (unpack.cpp) shares with
// the readers (bundle.cpp). Not for use outside the vault.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf::vault {

struct RawBundleEntry {
  std::string_view name;
  std::string_view data;
};

// The entries of a well-formed bundle, views into `payload`.
std::optional<std::vector<RawBundleEntry>> read_bundle_entries(std::string_view payload);

// The plain components of a name from a container: no empty, ".", "..",
// drive or control-character components. Empty when none remains.
std::vector<std::string> sanitised_components(std::string_view name);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
void push_unique(std::vector<std::filesystem::path>& v, const std::filesystem::path& p);

// What `parse_meta_manifest` yields, or why it yields nothing: the source
// that is gone or a link, or the manifest's malformation.
Result<std::vector<std::filesystem::path>> manifest_local_sources(std::string_view payload);

}  // namespace qf::vault
