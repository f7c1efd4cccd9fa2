#pragma once
// One line of text for a stored clip, cut to the caller's character limit,
// built from the index entry's markers where they suffice and from the
// decrypted payload otherwise; cached per process.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/vault/index.hpp"

namespace qf::vault {

std::string render_clip_preview(const VaultPaths& paths, const StoredClipEntry& entry, size_t limit);
// "file://" dropped, percent escapes decoded; never fails.
std::string file_uri_to_path(std::string_view text);
// Cuts a text to `limit` characters, ending in "..." when cut.
std::string cut_to_limit(std::string_view text, size_t limit);

}  // namespace qf::vault
