#pragma once
// The text form of a stored clip: what hooks match, searches look into and
// the watch stream reports.

#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/vault/index.hpp"

namespace qf::vault {

// Nothing when the clip has no text form; an error only when the blob
// cannot be opened for reasons other than a missing file or a wrong key.
Result<std::optional<std::string>> extract_clip_text(const VaultPaths& paths, const StoredClipEntry& entry);

// The local paths of a files clip: a manifest's sources where they lie on
// this device, or the bundle unpacked into the clip's transfer directory.
Result<std::vector<fs::path>> resolve_clip_file_paths(std::string_view clip_id, std::string_view payload);

}  // namespace qf::vault
