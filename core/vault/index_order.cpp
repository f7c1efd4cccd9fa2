#include "core/vault/index_order.hpp"

#include <algorithm>

namespace qf::vault {

std::vector<const StoredClipEntry*> newest_first_pointers(const VaultIndex& index) {
  std::vector<const StoredClipEntry*> order;
  order.reserve(index.clips.size());
  for (const auto& [id, e] : index.clips) order.push_back(&e);
  // Stable: two entries filed under other keys may share a clip id.
  std::stable_sort(order.begin(), order.end(), [](const StoredClipEntry* a, const StoredClipEntry* b) {
    if (a->timestamp_ms != b->timestamp_ms) return a->timestamp_ms > b->timestamp_ms;
    return a->clip_id > b->clip_id;
  });
  return order;
}

}  // namespace qf::vault
