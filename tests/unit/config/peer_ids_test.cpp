/*
 * Checks the string rules for peer ids and platform names with tables of inputs and expected
 * results. Ids are brought to a canonical form, which the comparison of two nodes then relies on.
 * The platform tests go from a guess made from the name, through the choice between that guess and
 * the stored value, to the badge shown for the result.
 */
#include "core/config/peer_ids.hpp"

#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

// Extra leading parts can be joined into one: "My-Laptop" becomes "mylaptop", which leaves three
// parts. "MyHost-Alice-Falcon" already has three and keeps even its capitals.
TEST(PeerIds, Canonical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  My-Laptop-Alice-Falcon  ", "mylaptop-alice-falcon"},
      {"MyHost-Alice-Falcon", "MyHost-Alice-Falcon"},
      {"my-laptop-alice-robot", "my-laptop-alice-robot"},
      {"pixel-android-bob-falcon", "pixel-android-bob-falcon"},
      {"node-1-2-falcon", "node-1-2-falcon"},
      {"localhost-a-b-nova", "localhost-a-b-nova"},
      {"a-b--falcon", "a-b--falcon"},
      {"-box-bob-echo", "box-bob-echo"},
      {"my.host-x-al.ice-Falcon", "myhostx-alice-falcon"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    std::string once = canonicalize_peer_id(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    // A second pass must change nothing, or an id would drift each time it is stored and loaded.
    EXPECT_EQ(canonicalize_peer_id(once), once) << c.in;
  }
}

// Case, outer spaces and an "@mesh" suffix do not matter. Two ids that are empty after this are
// not the same node, so peers without an id are not taken for one another.
TEST(PeerIds, SameNode) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"vm-user-summit", "vm-user-summit", true},
      {" VM-User-Summit ", "vm-user-summit@work", true},
      {"My-Laptop-Alice-Falcon", "mylaptop-alice-falcon", true},  // canonical forms
      {"vm-user-summit", "vm-user-summits", false},
      {"", "", false},
      {" ", "@work", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_node_id(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(same_node_id(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(PeerIds, GenericNames) {
  for (const char* g : {"", "   ", "LocalHost", "  NODE-7 ", "peer-ab12", "localhost-3", "mobile-localhost-2"})
    EXPECT_TRUE(is_generic_host_name(g)) << g;
  // The prefix must be followed by a dash: "localhost1" and "node" are ordinary names, and so is
  // "my-node-1", where the word is not at the start.
  for (const char* n : {"localhost1", "node", "my-node-1", "peers-x"}) EXPECT_FALSE(is_generic_host_name(n)) << n;
}

TEST(PeerIds, Platforms) {
  // An empty platform means that the name gave no answer: "x-ios" gives "ios", but "ios" alone
  // gives nothing.
  struct Case {
    const char* name;
    const char* platform;
  } cases[] = {
      {"bob-iPhone-falcon", "ios"},        {"pixel7-bob-orbit", "android"}, {"MacBookPro-me-nova", "darwin-arm64"},
      {"desk-ubuntu-me-echo", "linux-x64"}, {"work-win-me-halo", "win-x64"}, {"x-ios", "ios"},
      {"iosdev-ios", ""},                   {"ios", ""},                     {"linux-x64", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_platform(c.name), c.platform) << c.name;

  auto entry = [](const char* id, const char* platform) {
    PeerEntry e;
    e.peer_id = id;
    e.platform = platform;
    return e;
  };
  // A phone recognised by its id overrides the stored platform. Otherwise the stored value wins,
  // trimmed but with its case kept, and the id is asked when that value is blank.
  EXPECT_EQ(resolve_peer_platform(entry("pixel7-bob-orbit", "linux-x64")), "android");
  EXPECT_EQ(resolve_peer_platform(entry("desk-me-nova", "  Linux-x64 ")), "Linux-x64");
  EXPECT_EQ(resolve_peer_platform(entry("desk-ubuntu-me-nova", " ")), "linux-x64");
  EXPECT_EQ(resolve_peer_platform(entry("desk-me-nova", "")), "");

  struct Badge {
    // Platforms that are not recognised, and blank ones, get the laptop badge.
    const char* platform;
    const char* badge;
  } badges[] = {{"win-x64", "⊞"}, {"darwin-arm64", "🍎"}, {"iPadOS", "📱"}, {"android", "🤖"},
                {"iphone", "💻"},  {" ", "💻"},           {"linux-x64", "🐧"}, {"OSX", "🍎"}};
  for (const auto& b : badges) EXPECT_EQ(platform_badge(entry("desk-me-nova", b.platform)), b.badge) << b.platform;
  // The badge follows the resolved platform, not the stored one.
  EXPECT_EQ(platform_badge(entry("pixel7-bob-orbit", "win-x64")), "🤖");
}

TEST(PeerIds, ShouldReplacePlatform) {
  // The first argument is the new value and the second the stored one. A blank never replaces a
  // value, a value replaces a blank, and the more detailed "linux-x64" replaces "linux" but not
  // the other way round.
  EXPECT_FALSE(should_replace_platform(" ", "linux"));
  EXPECT_TRUE(should_replace_platform("linux", " "));
  EXPECT_FALSE(should_replace_platform(" LINUX-x64 ", "linux-x64"));
  EXPECT_FALSE(should_replace_platform("linux", "linux-x64"));
  EXPECT_TRUE(should_replace_platform("linux-x64", "linux"));
  EXPECT_TRUE(platform_update_wanted("win-x64", "linux-x64"));
}

}  // namespace
}  // namespace qf
