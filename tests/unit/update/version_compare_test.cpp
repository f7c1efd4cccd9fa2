/*
 * Fixes how version text is labelled and ordered. version_label trims the text and gives it one
 * leading "v", or returns nothing when no version remains. compare_versions answers whether the
 * candidate is strictly newer, judging by the number lists that version_numbers extracts.
 */
#include "daemon/update/version_compare.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/update/self_update.hpp"

namespace qf::update {
namespace {

// One "v" however a peer or manifest wrote the version.
TEST(VersionLabel, OneLeadingV) {
  for (const auto& [written, shown] : std::vector<std::pair<std::string, std::string>>{
           {"0.14.0", "v0.14.0"}, {"v0.14.0", "v0.14.0"}, {"V0.14.0", "v0.14.0"}, {"vv0.14.0", "v0.14.0"},
           {" v0.14.0 ", "v0.14.0"}, {"", ""}, {" ", ""}, {"v", ""}, {"1.2.3-rc.1", "v1.2.3-rc.1"}})
    EXPECT_EQ(version_label(written), shown) << written;
}

TEST(CompareVersions, WorkedComparisons) {
  // Text splits at dots, hyphens and plus signs, and parts that are not wholly numeric are
  // dropped. "1.2.3-rc.1" becomes 1, 2, 3, 1 and beats 1.2.3, while "1.2.3rc1" becomes 1, 2 and
  // loses. Missing parts count as zero, and a number beyond 64 bits is dropped like a word.
  struct Case {
    std::string candidate, baseline;
    bool newer;
  } cases[] = {
      {"0.13.1", "0.13.0", true},
      {"0.13.0", "0.13.1", false},
      {"0.13.0", "0.13.0", false},
      {"0.13", "0.13.0", false},
      {"0.13.0.1", "0.13.0", true},
      {"1.10.0", "1.9.9", true},
      {"v0.14.0", "0.13.9", true},
      {"vv1.0", "0.9", true},
      {"V1.0", "0.9", false},
      {"1.2.3-rc1", "1.2.3", false},
      {"1.2.3-rc.1", "1.2.3", true},
      {"1.2.3-4", "1.2.3", true},
      {"1.2.3+5", "1.2.3", true},
      {"1.2.3rc1", "1.2.3", false},
      {"1.2.3", "1.2.3rc1", true},
      {"01.002", "1.2", false},
      {" 1.2.3\n", "1.2.3", false},
      {"1..2", "1.2", false},
      {"1.0 beta", "1.0", false},
      {"", "0.0.0", false},
      {"0.0.1", "", true},
      {"abc", "0", false},
      {"18446744073709551616", "1", false},
      {"18446744073709551615", "1", true},
      {"\u00a00.14.0\u3000", "0.13.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.candidate, c.baseline), c.newer) << c.candidate << " vs " << c.baseline;
    // A strict order: never both ways.
    EXPECT_FALSE(compare_versions(c.candidate, c.baseline) && compare_versions(c.baseline, c.candidate));
  }
  // Leading zeros vanish, so "007" gives 7.
  EXPECT_EQ(version_numbers("v1.2.3-rc.007"), (std::vector<uint64_t>{1, 2, 3, 7}));
  EXPECT_EQ(version_numbers("1.0 beta"), (std::vector<uint64_t>{1}));
}

}  // namespace
}  // namespace qf::update
