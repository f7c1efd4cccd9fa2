#include "core/vault/index_order.hpp"

#include <algorithm>

namespace qf::vault {

std::vector<const StoredClipEntry*> newest_first_pointers(const VaultIndex& index) {
  std::vector<const StoredClipEntry*> order;
  order.reserve(index.clips.size());
  for (const auto& [id, e] : index.clips) order.push_back(&e);
  // Clip ids are unique: the order is total, no stable sort needed.
  std::sort(order.begin(), order.end(), [](const StoredClipEntry* a, const StoredClipEntry* b) {
    if (a->timestamp_ms != b->timestamp_ms) return a->timestamp_ms > b->timestamp_ms;
    return a->clip_id > b->clip_id;
  });
  return order;
}

}  // namespace qf::vault
