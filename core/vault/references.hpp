#pragma once
// Naming a clip by its 1-based position in the newest-first list or by a
// leading part of its id (a finding form and a deleting form), and every
// edit of an index one clip or one selection at a time. Each edit holds the
// vault's index lock from its load to its save.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/vault/index.hpp"

namespace qf::vault {

struct ClipDeletionReport {
  uint64_t deleted = 0;
  std::vector<std::string> not_found;
  // The ids actually removed, in removal order: peers are told exactly these.
  std::vector<std::string> deleted_ids;
};

// Position (0-based) in `newest_first` that a reference names, or nothing.
std::optional<size_t> find_ref_in_list(const std::vector<StoredClipEntry>& newest_first,
                                       std::optional<std::string_view> ref);
std::optional<size_t> delete_ref_in_list(const std::vector<StoredClipEntry>& newest_first, std::string_view ref);

Result<std::optional<StoredClipEntry>> resolve_clip_ref(const VaultPaths& paths, std::optional<std::string_view> ref);
// True when the clip was found, whether or not the flag changed.
Result<bool> set_clip_pinned(const VaultPaths& paths, std::optional<std::string_view> ref, bool pinned);
Result<std::optional<StoredClipEntry>> bump_clip_to_newest(const VaultPaths& paths, std::optional<std::string_view> ref);
// True when an index entry was removed.
Result<bool> delete_vault_clip(const VaultPaths& paths, std::string_view ref);
Result<ClipDeletionReport> delete_vault_clips_by_ref(const VaultPaths& paths, const std::vector<std::string>& refs);
// The number of clips selected (and removed).
Result<uint64_t> clear_vault_clips(const VaultPaths& paths, bool unpinned_only, bool pinned_only);
Result<bool> apply_peer_clip_state(const VaultPaths& paths, std::string_view clip_id, std::optional<int64_t> timestamp_ms,
                                   bool pinned);
Result<std::optional<StoredClipEntry>> find_vault_clip(const VaultPaths& paths, std::string_view clip_id);
// Deletes the clip whose id equals `clip_id` (ASCII case ignored): never an
// index, prefix or other reference. For deletes that peers ask for.
Result<bool> delete_vault_clip_by_id(const VaultPaths& paths, std::string_view clip_id);
bool is_clip_tombstoned(const VaultPaths& paths, std::string_view clip_id);

}  // namespace qf::vault
