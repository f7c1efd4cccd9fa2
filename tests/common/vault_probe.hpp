/*
 * Both helpers look up the default mesh's paths afresh on each call and turn every failure into an
 * empty result, so a test cannot tell a failed read from an empty vault.
 */
#pragma once
// What tests read back from the default mesh's vault.

#include <string>
#include <vector>

#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"

namespace qf::testing_support {

inline std::vector<vault::StoredClipEntry> default_mesh_clips() {
  auto paths = vault::prepare_vault_paths("default");
  if (!paths) return {};
  return vault::list_vault_clips_newest_first(*paths).value_or({});
}

// The payload is copied into a string because the view points into `p`, which is gone on return.
inline std::string newest_default_clip_text() {
  auto paths = vault::prepare_vault_paths("default");
  if (!paths) return "";
  auto p = vault::load_clip_payload(*paths, std::nullopt);
  if (!p || !p->has_value()) return "";
  return std::string(vault::as_view((*p)->payload));
}

}  // namespace qf::testing_support
