/*
 * Checks how records heard over mDNS change the peer registries on disk, and what the node says
 * about itself. Each UpsertTest starts from its own directory with three known peers and one
 * revoked id, passes records to upsert_mdns_peer and reads the file back. Two other results belong
 * to the process and outlive a test: the pending sync wake-up, which take_wakeup consumes, and the
 * self-update call count, which is compared before and after.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/config/mesh_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/config/peer_registry.hpp"
#include "daemon/lan/advertiser.hpp"
#include "daemon/sync/wakeup.hpp"
#include "daemon/update/self_update.hpp"
#include "unit/config/test_util.hpp"

namespace qf::lan {
namespace {

using qf::testing::TempDir;

PeerEntry peer(const std::string& id, const std::string& host, uint16_t port, const std::string& version = "0.13.0") {
  PeerEntry e;
  e.peer_id = id;
  e.host = host;
  e.port = port;
  e.version = version;
  e.is_trusted = true;
  return e;
}

mdns::MdnsNodeRecord heard(const std::string& id, std::array<uint8_t, 4> ip, uint16_t port,
                           const std::string& version = "0.13.0", const std::string& mesh = "default") {
  return {id, mesh_tag_of(mesh), ip, port, version};
}

// Waits zero milliseconds, so it returns at once: true when a wake-up was pending. The tests rely
// on a true answer also clearing it, or the next case would see the same one.
bool take_wakeup() {
  auto runtime = rt::Runtime::build();
  return (*runtime)->block_on(sync::wait_sync_wakeup_for(std::chrono::milliseconds(0)));
}

struct UpsertTest : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    PeerRegistry reg;
    reg.peers["laptop-b"] = peer("laptop-b", "192.168.1.5", 5288);
    reg.peers["desk-c"] = peer("desk-c", "localhost", 5288, "0.12.0");
    reg.peers["box-d"] = peer("box-d", "192.168.1.9", 7000);
    reg.revoked.insert("gone-e");
    ASSERT_TRUE(save_peer_registry(reg, dir / "peers.json"));
    // Drops a wake-up left by an earlier test in the same process, which would otherwise count for
    // the first case.
    take_wakeup();
  }
  // Reads from disk on each call. An unknown id gives an empty entry, so the caller's comparison
  // fails instead of reading past the map's end.
  PeerEntry stored(const std::string& id, const std::string& file = "peers.json") {
    auto reg = load_peer_registry(dir / file);
    EXPECT_TRUE(reg.ok());
    auto it = reg->peers.find(id);
    return it == reg->peers.end() ? PeerEntry{} : it->second;
  }
};

TEST_F(UpsertTest, AddressRules) {
  struct Case {
    const char* what;
    mdns::MdnsNodeRecord rec;
    std::string id, host;
    uint16_t port;
    bool wakes;
  } cases[] = {
      {"same host, other port: 5288 kept", heard("laptop-b", {192, 168, 1, 5}, 6000), "laptop-b", "192.168.1.5", 5288,
       false},
      {"new host moves", heard("LAPTOP-B", {192, 168, 1, 6}, 6000), "laptop-b", "192.168.1.6", 6000, true},
      {"same host, port not 5288 and not announced: moves", heard("box-d", {192, 168, 1, 9}, 7001), "box-d",
       "192.168.1.9", 7001, true},
      {"loopback entry keeps its address", heard("desk-c", {10, 0, 0, 3}, 6000), "desk-c", "localhost", 5288, true},
      {"own id", heard(" NODE-SELF ", {192, 168, 1, 7}, 6000), "laptop-b", "192.168.1.6", 6000, false},
      {"from 127.0.0.1", heard("box-d", {127, 0, 0, 1}, 6000), "box-d", "192.168.1.9", 7001, false},
      {"from 0.0.0.0", heard("box-d", {0, 0, 0, 0}, 6000), "box-d", "192.168.1.9", 7001, false},
      {"port below 1024", heard("box-d", {10, 0, 0, 4}, 1023), "box-d", "192.168.1.9", 7001, false},
      {"other mesh's tag", heard("box-d", {10, 0, 0, 4}, 6000, "0.13.0", "work"), "box-d", "192.168.1.9", 7001, false},
  };
  for (const auto& c : cases) {
    upsert_mdns_peer(dir.path, "node-self", c.rec);
    PeerEntry e = stored(c.id);
    EXPECT_EQ(e.host, c.host) << c.what;
    EXPECT_EQ(e.port, c.port) << c.what;
    EXPECT_EQ(take_wakeup(), c.wakes) << c.what;
  }
  EXPECT_EQ(stored("desk-c").version, "0.13.0") << "the version of a loopback entry still follows";
}

TEST_F(UpsertTest, NeverAddsNorRevives) {
  const std::string before = qf::testing::slurp(dir / "peers.json");
  upsert_mdns_peer(dir.path, "node-self", heard("stranger-f", {10, 0, 0, 5}, 6000, "0.14.0"));
  upsert_mdns_peer(dir.path, "node-self", heard("GONE-E", {10, 0, 0, 6}, 6000, "0.14.0"));
  EXPECT_EQ(qf::testing::slurp(dir / "peers.json"), before);
  EXPECT_FALSE(take_wakeup());
  auto reg = load_peer_registry(dir / "peers.json");
  ASSERT_TRUE(reg.ok());
  EXPECT_TRUE(reg->revoked.count("gone-e"));
}

TEST_F(UpsertTest, NewerVersionStartsOneUpdateRun) {
  struct Case {
    std::string version;
    uint64_t runs;
  } cases[] = {{"0.14.0", 1}, {"0.13.0", 0}, {"0.12.9", 0}, {"v0.13.1", 1}};
  // The count is not reset between cases, so each takes a difference. The stored version follows
  // the record even downwards, from 0.14.0 to 0.13.0 to 0.12.9, and keeps a leading v as heard.
  for (const auto& c : cases) {
    const uint64_t before = update::self_update_call_count();
    upsert_mdns_peer(dir.path, "node-self", heard("laptop-b", {192, 168, 1, 5}, 6000, c.version));
    EXPECT_EQ(update::self_update_call_count() - before, c.runs) << c.version;
    EXPECT_EQ(stored("laptop-b").version, c.version);
  }
  // A peer nobody knows prompts nothing.
  const uint64_t before = update::self_update_call_count();
  upsert_mdns_peer(dir.path, "node-self", heard("stranger-f", {10, 0, 0, 5}, 6000, "0.14.0"));
  EXPECT_EQ(update::self_update_call_count(), before);
}

TEST_F(UpsertTest, EveryMeshWithTheTagAndItsOwnFile) {
  MeshRegistry meshes = default_mesh_registry();
  // Despite its blanks and capitals this name must match the tag of "work" and lead to
  // peers-work.json.
  meshes.meshes.push_back({" Work ", "11111111-1111-1111-1111-111111111111", 0});
  ASSERT_TRUE(save_mesh_registry(meshes, mesh_registry_path(dir.path)));
  PeerRegistry work;
  // box-d is in both registries under different addresses; only the copy in the mesh whose tag was
  // heard may change.
  work.peers["box-d"] = peer("box-d", "10.9.0.1", 5288);
  ASSERT_TRUE(save_peer_registry(work, dir / "peers-work.json"));
  const std::string default_before = qf::testing::slurp(dir / "peers.json");

  upsert_mdns_peer(dir.path, "node-self", heard("box-d", {10, 9, 0, 2}, 6000, "0.13.0", "work"));
  EXPECT_EQ(stored("box-d", "peers-work.json").host, "10.9.0.2");
  EXPECT_EQ(qf::testing::slurp(dir / "peers.json"), default_before);
  EXPECT_TRUE(take_wakeup());
}

TEST(DiscoveryReply, ExactBytesAndEscapedId) {
  // Key order and the lack of spaces are part of the check. In the second reply the quotes and the
  // backslash are escaped, while ë stays raw UTF-8.
  EXPECT_EQ(discovery_reply_json("node-a", 5288), R"({"node_id":"node-a","port":5288,"version":"0.13.0"})");
  EXPECT_EQ(discovery_reply_json("Zoë's \"box\"\\1", 6000),
            "{\"node_id\":\"Zoë's \\\"box\\\"\\\\1\",\"port\":6000,\"version\":\"0.13.0\"}");
}

TEST(OwnRecord, MeshTagOfActiveMesh) {
  TempDir dir;
  MeshRegistry meshes = default_mesh_registry();
  meshes.meshes.push_back({"work", "11111111-1111-1111-1111-111111111111", 0});
  // Matches the entry "work" only after trimming and lowercasing, so the record must carry that
  // mesh's tag and not the default one.
  meshes.active_mesh = " WORK ";
  ASSERT_TRUE(save_mesh_registry(meshes, mesh_registry_path(dir.path)));
  auto rec = build_own_mdns_record(dir.path, "node-a", 6000);
  EXPECT_EQ(rec.mesh_tag, mesh_tag_of("work"));
  EXPECT_EQ(rec.mesh_tag.size(), 12u);
  EXPECT_EQ(mesh_tag_of("default"), "37a8eec1ce19");  // SHA-256("default") begins 37a8eec1ce19...
  EXPECT_EQ(rec.node_id, "node-a");
  EXPECT_EQ(rec.port, 6000);
  EXPECT_EQ(rec.version, "0.13.0");
}

}  // namespace
}  // namespace qf::lan
