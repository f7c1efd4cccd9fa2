#pragma once
// The search of the history listing and the terminal browser.

#include <string>
#include <string_view>

#include "core/vault/index.hpp"

namespace qf {

// `term` is already trimmed and lower-cased. Looks in the clip's preview
// first, then in its full text form; a clip whose text cannot be had does
// not match.
bool clip_matches_search(const vault::VaultPaths& paths, std::string_view term, const vault::StoredClipEntry& entry);

// The term as the filters use it: trimmed and fully lower-cased.
std::string normalize_search_term(std::string_view typed);

}  // namespace qf
