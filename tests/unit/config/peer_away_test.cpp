#include "core/config/peer_away.hpp"

#include "core/config/peer_registry.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

using testing::slurp;
using testing::TempDir;

// The marks live outside the peers files' names: a mesh called "away" keeps
// its peers, and no file a peers scan reads is written by a push.
TEST(PeerAway, MarksNeverTouchAMeshsPeersFile) {
  TempDir d;
  PeerRegistry away_mesh;
  away_mesh.peers["desk-bob-nova"] = PeerEntry{"desk-bob-nova", "10.0.0.2", 5288, "fp", true, 1, "", "", ""};
  ASSERT_TRUE(save_peer_registry_for_mesh(away_mesh, d.path, "away"));
  const auto path = *peers_file_for_mesh(d.path, "away");
  const std::string before = slurp(path);

  ASSERT_TRUE(note_peer_reach(d.path, {"tab-cal-wren"}, {}, 1000));
  EXPECT_EQ(peers_away(d.path, 1001), std::set<std::string>{"tab-cal-wren"});
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(load_peer_registry_for_mesh(d.path, "away")->peers.size(), 1u);
  ASSERT_TRUE(note_peer_reach(d.path, {}, {"tab-cal-wren"}, 1002));
  EXPECT_TRUE(peers_away(d.path, 1003).empty());
  EXPECT_EQ(slurp(path), before);
  for (const auto& e : std::filesystem::directory_iterator(d.path)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("peers-") && name.ends_with(".json")) EXPECT_EQ(e.path(), path);
  }
}

// Marks an earlier build left as "peers-away.json" are removed at the next
// look at the marks; a real peers file of mesh "away" under that name stays.
TEST(PeerAway, MarksUnderTheOldNameAreRemovedAndAPeersFileIsKept) {
  TempDir d;
  const auto old = d.path / "peers-away.json";
  for (const std::string& text : {std::string("{\n  \"tab-cal-wren\": 1700000030000\n}"), std::string("{}")}) {
    testing::spit(old, text);
    EXPECT_TRUE(peers_away(d.path, 1).empty());
    EXPECT_FALSE(std::filesystem::exists(old)) << text;
  }
  PeerRegistry away_mesh;
  away_mesh.peers["desk-bob-nova"] = PeerEntry{"desk-bob-nova", "10.0.0.2", 5288, "fp", true, 1, "", "", ""};
  ASSERT_TRUE(save_peer_registry_for_mesh(away_mesh, d.path, "away"));
  const auto path = *peers_file_for_mesh(d.path, "away");
  const std::string before = slurp(path);
  (void)peers_away(d.path, 1);
  EXPECT_EQ(slurp(path), before);
}

}  // namespace
}  // namespace qf
