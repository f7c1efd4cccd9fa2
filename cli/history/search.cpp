/*
 * Looks for a term in a clip's lower-cased preview and, failing that, in its extracted text.
 */
#include "cli/history/search.hpp"

#include "core/base/text.hpp"
#include "core/vault/preview.hpp"
#include "core/vault/text_extract.hpp"

namespace qf {

namespace {
constexpr size_t kSearchPreviewChars = 512;
}

bool clip_matches_search(const vault::VaultPaths& paths, std::string_view term, const vault::StoredClipEntry& entry) {
  // An empty term is found at position 0, so it matches whatever the clip holds.
  if (unicode_lower(vault::render_clip_preview(paths, entry, kSearchPreviewChars)).find(term) != std::string::npos)
    return true;
  auto text = vault::extract_clip_text(paths, entry);
  // Extraction can fail or yield no text; both count as no match.
  if (!text || !*text) return false;
  return unicode_lower(**text).find(term) != std::string::npos;
}

std::string normalize_search_term(std::string_view typed) { return unicode_lower(trim(typed)); }

}  // namespace qf
