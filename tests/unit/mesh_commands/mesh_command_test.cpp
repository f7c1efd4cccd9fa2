/*
 * Runs the mesh subcommands against a configuration directory and checks the printed text, the
 * saved registry and the files kept for each mesh. The fixture's mesh() reloads the context before
 * each command, so a test can chain several, and registry() reads the saved file afresh. Mesh
 * names also make up file names such as peers-work.json, which is why a rename must move files and
 * an unsafe name must be refused.
 */
#include "cli/mesh_commands/mesh_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/config/mesh_ops.hpp"
#include "core/config/pairing_state.hpp"
#include "unit/history/arm_fixture.hpp"

namespace qf {
namespace {

using testing_support::ArmTest;
using testing_support::Printed;

class MeshCommandTest : public ArmTest {
 protected:
  Printed mesh(cli::MeshCommand c, std::optional<std::string> mesh_option = std::nullopt) {
    // Must come before the run: mesh_option stands for --mesh, and without it the active mesh is
    // the target.
    reload_context(mesh_option);
    return run_printing(run_mesh_command(cli::Mesh{std::move(c)}, ctx_));
  }
  MeshRegistry registry() {
    auto r = load_mesh_registry(mesh_registry_path(config_dir()));
    EXPECT_TRUE(r.ok());
    return *r;
  }
};

TEST_F(MeshCommandTest, CreateThenListShowsBothWithActiveMarker) {
  auto created = mesh(cli::mesh::Create{"Work"});
  ASSERT_TRUE(created.status.ok()) << created.status.error().message;
  auto reg = registry();
  ASSERT_EQ(reg.meshes.size(), 2u);
  // Create lowercases the name, which is why the later "WORK" collides with it, and it leaves the
  // active mesh alone.
  EXPECT_EQ(reg.meshes[1].name, "work");
  EXPECT_EQ(created.err, "✓ Created mesh network 'work' (ID: " + reg.meshes[1].mesh_id + ").\n");
  EXPECT_EQ(reg.active_mesh, "default");
  EXPECT_TRUE(fs::exists(config_dir() / "peers-work.json"));
  EXPECT_TRUE(fs::exists(config_dir() / "vault" / "index-work.json"));

  auto listed = mesh(cli::mesh::List{false});
  ASSERT_TRUE(listed.status.ok());
  EXPECT_EQ(listed.out, "Configured QuillFern Networks:\n"
                        "  * default          [00000000-0000-0000-0000-000000000000]  (active)\n"
                        "    work             [" + reg.meshes[1].mesh_id + "] \n");

  auto again = mesh(cli::mesh::Create{"WORK"});
  ASSERT_FALSE(again.status.ok());
  EXPECT_EQ(again.status.error().message, "Mesh 'work' already exists");
}

TEST_F(MeshCommandTest, ListJsonKeysInOrderAndActiveIgnoresCase) {
  auto reg = registry();
  reg.active_mesh = "DEFAULT";
  ASSERT_TRUE(save_mesh_registry(reg, mesh_registry_path(config_dir())).ok());
  auto listed = mesh(cli::mesh::List{true});
  ASSERT_TRUE(listed.status.ok());
  // The creation time differs from run to run, so it is matched as digits; the rest must match to
  // the last newline.
  EXPECT_THAT(listed.out, ::testing::MatchesRegex(
                              "\\[\n  \\{\n    \"created_at_ms\": [0-9]+,\n    \"is_active\": true,\n"
                              "    \"mesh_id\": \"00000000-0000-0000-0000-000000000000\",\n    \"name\": \"default\"\n"
                              "  \\}\n\\]\n"));
}

TEST_F(MeshCommandTest, SwitchRenameDeleteKeepRegistryAndFilesInStep) {
  ASSERT_TRUE(mesh(cli::mesh::Create{"work"}).status.ok());
  auto sw = mesh(cli::mesh::Switch{"WORK"});
  ASSERT_TRUE(sw.status.ok());
  // The message repeats the name as typed, while the registry gets the stored form "work".
  EXPECT_EQ(sw.err, "✓ Switched active mesh network to 'WORK'.\n");
  EXPECT_EQ(registry().active_mesh, "work");
  // Switching renews the pairing session for the new active mesh.
  auto pin = load_pairing_state(3600 * 1000);
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->mesh, "work");

  // Files of the mesh follow its name, the keyring included.
  fs::path vault = config_dir() / "vault";
  ASSERT_TRUE(write_file_atomic(vault / "vault-work.key", std::string(32, 'k')).ok());
  ASSERT_TRUE(write_file_atomic(vault / "vault-work.keyring", "ring").ok());
  std::string id = registry().meshes[1].mesh_id;
  // The mesh is the active one, so the active name must change with it, while the id stays.
  auto renamed = mesh(cli::mesh::Rename{std::string("work"), std::string("Home"), false});
  ASSERT_TRUE(renamed.status.ok()) << renamed.status.error().message;
  EXPECT_EQ(renamed.err, "✓ Renamed mesh network 'work' to 'home' (ID: " + id + "). Active mesh is 'home'.\n");
  for (const char* f : {"vault/vault-home.key", "vault/vault-home.keyring", "vault/index-home.json", "peers-home.json"})
    EXPECT_TRUE(fs::exists(config_dir() / f)) << f;
  EXPECT_FALSE(fs::exists(vault / "vault-work.keyring"));

  // One-name form renames the target mesh (--mesh, else the active one).
  auto again = mesh(cli::mesh::Rename{std::string("office"), std::nullopt, false});
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(registry().active_mesh, "office");

  auto usage = mesh(cli::mesh::Rename{});
  ASSERT_FALSE(usage.status.ok());
  EXPECT_EQ(usage.status.error().message,
            "Usage: quillfern mesh rename <OLD_NAME> <NEW_NAME> or quillfern [-m <OLD_NAME>] mesh rename <NEW_NAME>");

  auto del_default = mesh(cli::mesh::Delete{"default"});
  ASSERT_FALSE(del_default.status.ok());
  EXPECT_EQ(del_default.status.error().message, "Cannot delete the 'default' mesh");

  // The match ignores case, and deleting the active mesh falls back to "default", which cannot be
  // deleted itself.
  auto del = mesh(cli::mesh::Delete{"Office"});
  ASSERT_TRUE(del.status.ok());
  EXPECT_EQ(del.err, "✓ Deleted mesh network 'Office'. Active mesh is 'default'.\n");
  EXPECT_EQ(registry().meshes.size(), 1u);
  // The deleted mesh's key is moved aside, not left for a new mesh of that name.
  EXPECT_FALSE(fs::exists(vault / "vault-office.key"));
}

TEST_F(MeshCommandTest, JoinTakesTheNameFromTheUriAndRefusesUnsafeNames) {
  struct Case {
    std::string uri;
    bool ok;
    std::string active;
  };
  // The cases share one registry. A refused join must leave the active mesh as it was, so the last
  // two still show "joined" from the second. An empty mesh= is refused and does not fall back to
  // "joined", as a missing one does.
  for (const auto& c : std::vector<Case>{{"quillfern://x?mesh=office&pin=1", true, "office"},
                                         {"quillfern://x", true, "joined"},
                                         {"quillfern://x?mesh=../../etc", false, "joined"},
                                         {"quillfern://x?mesh=&y=1", false, "joined"}}) {
    auto r = mesh(cli::mesh::Join{c.uri});
    EXPECT_EQ(r.status.ok(), c.ok) << c.uri;
    EXPECT_EQ(registry().active_mesh, c.active) << c.uri;
  }
  for (const auto& m : registry().meshes) EXPECT_EQ(m.name.find('/'), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "etc"));
  // The value comes back as written, neither percent-decoded nor lowercased. The key ignores case
  // but must match whole, so xmesh does not count as mesh.
  EXPECT_EQ(mesh_name_from_join_uri("quillfern://h?mesh=a%20b&x"), "a%20b");
  EXPECT_EQ(mesh_name_from_join_uri("QuillFern://Join?MESH=Office&x"), "Office");
  EXPECT_EQ(mesh_name_from_join_uri("quillfern://join?xmesh=a"), "joined");
}

TEST_F(MeshCommandTest, StatusOfUnregisteredMeshAndJsonKeyOrder) {
  // Status accepts a well-formed name that is not registered: it shows an all-zero id and no
  // peers, and the index file still appears.
  auto text = mesh(cli::mesh::Status{false}, std::string("ghost"));
  ASSERT_TRUE(text.status.ok()) << text.status.error().message;
  EXPECT_THAT(text.out, ::testing::MatchesRegex("Mesh Network: ghost\n"
                                                "  Mesh ID:      00000000-0000-0000-0000-000000000000\n"
                                                "  Peer ID:      [^\n]+\n"
                                                "  Peers:        0 configured\n"
                                                "  Vault Clips:  0\n"));
  EXPECT_TRUE(fs::exists(config_dir() / "vault" / "index-ghost.json"));

  PeerRegistry peers;
  peers.peers["alpha-desk"] = PeerEntry{"alpha-desk", "10.0.0.2", 5288, "fp", true, 1, "linux", "v1.2.0", ""};
  peers.peers["beta-desk"] = PeerEntry{"beta-desk", "10.0.0.3", 5288, "", false, 0, "", "", ""};
  ASSERT_TRUE(save_peer_registry_for_mesh(peers, config_dir(), "default").ok());
  auto js = mesh(cli::mesh::Status{true});
  ASSERT_TRUE(js.status.ok());
  auto parsed = json::parse_strict(js.out);
  ASSERT_TRUE(parsed.ok()) << js.out;
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"is_active", "local_peer_id", "mesh_id", "mesh_name", "peer_count", "peers",
                                            "vault_clips"}));
  // Two peers were saved. alpha-desk, with its flag true, is listed, and the count of 1 leaves out
  // beta-desk, whose flag is false.
  EXPECT_EQ((*parsed)["peer_count"], 1);
  EXPECT_TRUE((*parsed)["peers"].contains("alpha-desk"));
}

TEST_F(MeshCommandTest, UnsafeMeshOptionIsRefusedByStatus) {
  auto r = mesh(cli::mesh::Status{false}, std::string("../x"));
  EXPECT_FALSE(r.status.ok());
  // This is where vault/../x would lead, so nothing may appear there.
  EXPECT_FALSE(fs::exists(config_dir() / "x"));
}

TEST(MeshPeerSuffix, PlatformAndVersionForms) {
  struct Case {
    std::string platform, version, want;
  };
  // Leading v's of either case become a single small one: "vv0.9" gives v0.9 and "V0.14.0" gives
  // v0.14.0. An empty part is left out with its space, and with both empty there are no brackets
  // either.
  for (const auto& c : std::vector<Case>{{"linux", "v1.2", " [linux v1.2]"},
                                         {"linux", "", " [linux]"},
                                         {"", "vv0.9", " [v0.9]"},
                                         {"linux-x64", "V0.14.0", " [linux-x64 v0.14.0]"},
                                         {"", "", ""}}) {
    PeerEntry p;
    // Ends in a word that looks like a platform. The suffix must come from the platform field, so
    // this word is in none of the wanted texts.
    p.peer_id = "host-user-apple";
    p.platform = c.platform;
    p.version = c.version;
    EXPECT_EQ(peer_platform_suffix(p), c.want) << c.platform << "/" << c.version;
  }
}

}  // namespace
}  // namespace qf
