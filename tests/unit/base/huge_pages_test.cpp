#include "core/base/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qf {
namespace {

// Large blocks start on a huge page boundary and take whatever is written
// into their whole room; small ones come from the heap as usual; bytes
// survive the moves a string makes when it grows.
TEST(HugePages, LargeBytesHoldWhatIsWritten) {
  struct Case {
    size_t room;
    bool aligned;
  } cases[] = {{100, false}, {kHugePageBytes / 2 - 64, false}, {kHugePageBytes / 2, true},
               {kHugePageBytes - 64, true}, {3 * kHugePageBytes + 5, true}};
  for (const auto& c : cases) {
    LargeBytes b;
    b.reserve(c.room);
    ASSERT_GE(b.capacity(), c.room);
    if (c.aligned) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kHugePageBytes, 0u) << c.room;
    }
    b.resize(b.capacity(), 'x');
    b.back() = 'y';
    EXPECT_EQ(b.front(), 'x');
    EXPECT_EQ(b.back(), 'y');
  }
  LargeBytes grown;
  std::string expect;
  for (int i = 0; i < 40; ++i) {
    std::string piece(100000, static_cast<char>('a' + i % 26));
    grown += piece;
    expect += piece;
  }
  EXPECT_TRUE(std::string_view(grown) == expect);
  std::vector<LargeBytes> moved;
  moved.push_back(std::move(grown));
  EXPECT_EQ(moved.front().size(), expect.size());
}

}  // namespace
}  // namespace qf
