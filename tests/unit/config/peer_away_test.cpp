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

}  // namespace
}  // namespace qf
