/*
 * Checks the operations that create, find, activate, rename and delete meshes, both in the
 * in-memory registry and in the files named after a mesh. Tests that delete or rename point
 * QUILLFERN_CONFIG_DIR at a temporary directory first, since those operations move files there.
 * Refused operations are checked for their exact message and, in the create and rename tables, for
 * leaving the registry as it was.
 */
#include "core/config/mesh_ops.hpp"

#include <regex>

#include "core/base/clock.hpp"
#include "core/config/peer_registry.hpp"
#include "test_util.hpp"

namespace qf {
namespace {

using testing::spit;
using testing::TempDir;

// Appends entries directly, without the checks or random ids of create_mesh, so "work" has the
// predictable id "id-work" and two calls with the same names compare equal.
MeshRegistry with(std::initializer_list<const char*> names) {
  MeshRegistry r = default_mesh_registry();
  for (const char* n : names) r.meshes.push_back(MeshEntry{n, "id-" + std::string(n), 1});
  return r;
}

// Success maps to an empty string, so one comparison covers both the outcome and the message.
std::string error_of(const Status& s) { return s.ok() ? "" : s.error().message; }
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "" : r.error().message;
}

TEST(MeshOps, CreateNormalisesAndRefuses) {
  ScopedTestClock clock([] { return int64_t{1700000000123}; });
  MeshRegistry reg = default_mesh_registry();
  auto e = create_mesh(reg, "  Work  ");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->name, "work");
  EXPECT_EQ(e->created_at_ms, 1700000000123);
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(e->mesh_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(reg.meshes.back(), *e);
  EXPECT_EQ(reg.active_mesh, "default");
  EXPECT_EQ(create_mesh(reg, "ΟΔΟΣ").value().name, "οδος");  // full lower-casing, final sigma

  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"WORK", "Mesh 'work' already exists"},
      {"", "Mesh name cannot be empty"},
      {" \u3000 ", "Mesh name cannot be empty"},
      {"a/b", "Invalid mesh name 'a/b'"},
      {"..", "Invalid mesh name '..'"},
      {"../../etc", "Invalid mesh name '../../etc'"},
      {"a\\b", "Invalid mesh name 'a\\b'"},
      {"tab\there", "Invalid mesh name 'tab\there'"},
  };
  // Counted after the two successful creations, so any growth would come from a refused name. The
  // ideographic space counts as blank, and the duplicate message shows the folded name.
  size_t before = reg.meshes.size();
  for (const auto& c : cases) EXPECT_EQ(error_of(create_mesh(reg, c.name)), c.error) << c.name;
  EXPECT_EQ(reg.meshes.size(), before);
}

TEST(MeshOps, FindDeleteAndSetActive) {
  TempDir d;
  ::setenv("QUILLFERN_CONFIG_DIR", d.path.c_str(), 1);
  MeshRegistry reg = with({"work", "home"});
  EXPECT_EQ(find_mesh_by_name(reg.meshes, "WORK")->name, "work");
  // Lookup ignores case but does not trim, unlike set_active_mesh, which accepts the padded name
  // below.
  EXPECT_FALSE(find_mesh_by_name(reg.meshes, " work"));

  EXPECT_EQ(error_of(set_active_mesh(reg, "  WORK ")), "");
  EXPECT_EQ(reg.active_mesh, "work");
  EXPECT_EQ(error_of(set_active_mesh(reg, "nope")), "Mesh 'nope' does not exist");

  EXPECT_EQ(error_of(delete_mesh(reg, "Default")), "Cannot delete the 'default' mesh");
  EXPECT_EQ(error_of(delete_mesh(reg, "nope")), "Mesh 'nope' not found");
  // Deleting a mesh that is not active leaves the active one alone; deleting the active one falls
  // back to "default".
  EXPECT_EQ(error_of(delete_mesh(reg, "home")), "");
  EXPECT_EQ(reg.active_mesh, "work");
  EXPECT_EQ(error_of(delete_mesh(reg, "Work")), "");
  EXPECT_EQ(reg.active_mesh, "default");
  EXPECT_EQ(reg, default_mesh_registry());
}

TEST(MeshOps, RenameChecksInOrder) {
  TempDir d;
  ::setenv("QUILLFERN_CONFIG_DIR", d.path.c_str(), 1);
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {" ", "x", "Current mesh name cannot be empty"},
      {"work", "", "New mesh name cannot be empty"},
      {"DEFAULT", "x", "Cannot rename the 'default' mesh"},
      {"work", "Default", "Cannot rename a mesh to 'default'"},
      {"work", "a/b", "Invalid mesh name 'a/b'"},
      {"ghost", "home", "Mesh 'home' already exists"},
      {"ghost", "other", "Mesh 'ghost' not found"},
  };
  // Several rows break more than one rule, which pins the order of the checks. Renaming ghost to
  // home reports that home exists, so the target is checked before the source is looked up, and a
  // target of "Default" gets its own message rather than the one for duplicates.
  for (const auto& c : cases) {
    MeshRegistry reg = with({"work", "home"});
    EXPECT_EQ(error_of(rename_mesh(reg, c.from, c.to)), c.error) << c.from << " -> " << c.to;
    EXPECT_EQ(reg, with({"work", "home"}));
  }
  MeshRegistry reg = with({"work"});
  spit(d / "peers-work.json", "{}");
  // Both names fold to "work", so this succeeds without moving the peers file.
  auto same = rename_mesh(reg, "Work", "work");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->name, "work");
  EXPECT_TRUE(fs::exists(d / "peers-work.json"));
}

TEST(MeshOps, RenameMovesPeersKeyKeyringAndIndex) {
  TempDir d;
  ::setenv("QUILLFERN_CONFIG_DIR", d.path.c_str(), 1);
  fs::create_directory(d / "vault");
  spit(d / "peers-work.json", "p");
  spit(d / "vault" / "vault-work.key", "k");
  spit(d / "vault" / "vault-work.keyring", "r");
  MeshRegistry reg = with({"work"});
  reg.active_mesh = "work";
  auto e = rename_mesh(reg, "work", "Home");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->name, "home");
  // The mesh keeps its id through a rename; the name, the active mesh and the file names change.
  EXPECT_EQ(e->mesh_id, "id-work");
  EXPECT_EQ(reg.active_mesh, "home");
  EXPECT_EQ(testing::names_in(d.path), (std::vector<std::string>{"peers-home.json", "vault"}));
  EXPECT_EQ(testing::names_in(d / "vault"), (std::vector<std::string>{"vault-home.key", "vault-home.keyring"}));
  EXPECT_EQ(testing::slurp(d / "vault" / "vault-home.keyring"), "r");

  // Unsafe names rename nothing.
  rename_mesh_files(d.path, "home", "../x");
  // These direct calls bypass rename_mesh, so the file helper must itself refuse an unsafe name,
  // whether it is the target or, as here, the source.
  rename_mesh_files(d.path, "..", "x");
  EXPECT_EQ(testing::names_in(d.path), (std::vector<std::string>{"peers-home.json", "vault"}));
}

TEST(MeshOps, DeletedMeshLeavesNothingForANewMeshOfTheSameName) {
  TempDir d;
  ::setenv("QUILLFERN_CONFIG_DIR", d.path.c_str(), 1);
  // The fixed time becomes the suffix of the files set aside, giving names that end in
  // ".deleted-42".
  ScopedTestClock clock([] { return int64_t{42}; });
  fs::create_directory(d / "vault");
  PeerRegistry peers;
  peers.peers["desk-bob-nova"] = PeerEntry{"desk-bob-nova", "10.0.0.2", 5288, "fp", true, 1, "", "", ""};
  ASSERT_TRUE(save_peer_registry_for_mesh(peers, d.path, "work").ok());
  for (const char* f : {"vault-work.key", "vault-work.keyring", "index-work.json"}) spit(d / "vault" / f, f);

  MeshRegistry reg = with({"work"});
  ASSERT_TRUE(delete_mesh(reg, "work").ok());
  EXPECT_EQ(testing::names_in(d / "vault"),
            (std::vector<std::string>{"index-work.json.deleted-42", "vault-work.key.deleted-42",
                                      "vault-work.keyring.deleted-42"}));
  EXPECT_TRUE(fs::exists(d / "peers-work.json.deleted-42"));
  ASSERT_TRUE(create_mesh(reg, "work").ok());
  // The old peers file was moved aside, so the new mesh of the same name must start with no peers.
  auto fresh = load_peer_registry_for_mesh(d.path, "work");
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->peers.empty());
}

}  // namespace
}  // namespace qf
