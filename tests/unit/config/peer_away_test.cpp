#include "core/config/peer_away.hpp"

#include "core/config/peer_registry.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

using testing::slurp;
using testing::TempDir;

// The marks live beside the peers files but are none of them: a mesh may be
// called "away", and every reader that goes through the configuration
// directory's "peers…json" files (the trust snapshot, the local id's word
// check) takes each one for a registry.
TEST(PeerAway, MarksAreNoPeersFile) {
  TempDir d;
  PeerRegistry away;
  away.peers["desk-bob-nova"] = PeerEntry{"desk-bob-nova", "10.0.0.2", 7301, "sha256:" + std::string(64, 'a'), true, 1};
  ASSERT_TRUE(save_peer_registry_for_mesh(away, d.path, "away").ok());
  auto file = peers_file_for_mesh(d.path, "away");
  ASSERT_TRUE(file.ok());
  const std::string before = slurp(*file);

  ASSERT_TRUE(note_peer_reach(d.path, {"desk-bob-nova", "tower-cy-orbit"}, {}, 1000).ok());
  EXPECT_EQ(peers_away(d.path, 1000), (std::set<std::string>{"desk-bob-nova", "tower-cy-orbit"}));
  EXPECT_TRUE(peers_away(d.path, 1000 + kPeerAwayMs).empty());
  EXPECT_EQ(slurp(*file), before);
  for (const auto& e : fs::directory_iterator(d.path)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("peers") && name.ends_with(".json")) {
      EXPECT_TRUE(peer_registry_from_json(slurp(e.path())).ok()) << name;
    }
  }
  clear_peer_away(d.path, "desk-bob-nova", 1000);
  EXPECT_EQ(peers_away(d.path, 1000), std::set<std::string>{"tower-cy-orbit"});
  EXPECT_EQ(slurp(*file), before);
}

}  // namespace
}  // namespace qf
