#include <gtest/gtest.h>

#include "core/vault/index.hpp"
#include "core/vault/index_order.hpp"

namespace qf::vault {
namespace {

// The pointer order is the listing's order, ties on the time broken by the
// id descending, and points into the index itself.
TEST(IndexOrder, PointersFollowTheNewestFirstListing) {
  VaultIndex index;
  for (auto [id, ts] : {std::pair{"b", 5}, {"a", 5}, {"c", 9}, {"d", 1}, {"B", 5}})
    index.clips[id] = StoredClipEntry{.clip_id = id, .timestamp_ms = ts};
  std::vector<std::string> listed, pointed;
  for (const auto& e : newest_first_of(index)) listed.push_back(e.clip_id);
  for (const StoredClipEntry* e : newest_first_pointers(index)) {
    pointed.push_back(e->clip_id);
    EXPECT_EQ(e, &index.clips.at(e->clip_id));
  }
  EXPECT_EQ(pointed, (std::vector<std::string>{"c", "b", "a", "B", "d"}));
  EXPECT_EQ(pointed, listed);
  EXPECT_TRUE(newest_first_pointers(VaultIndex{}).empty());
}

}  // namespace
}  // namespace qf::vault
