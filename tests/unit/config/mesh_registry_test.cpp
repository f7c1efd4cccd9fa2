/*
 * Checks how the mesh registry and node record are read, repaired and written, by placing text on
 * disk, loading it, then comparing both the result and the bytes left behind. The tolerant mesh
 * load falls back to defaults without touching the file, the load for commands reports a parse
 * error instead, and the node load writes its defaults back. One test forks to show that
 * concurrent updates are merged rather than lost.
 */
#include "core/config/mesh_registry.hpp"

#include "core/base/text.hpp"

#include "core/config/mesh_ops.hpp"
#include "core/config/node_record.hpp"
#include <regex>

#include "test_util.hpp"

namespace qf {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Compared byte for byte, so the key order, the two-space indent and the absence of a final
// newline are all part of the file format.
const char* kDefaultMeshes =
    "{\n"
    "  \"active_mesh\": \"default\",\n"
    "  \"meshes\": [\n"
    "    {\n"
    "      \"name\": \"default\",\n"
    "      \"mesh_id\": \"00000000-0000-0000-0000-000000000000\",\n"
    "      \"created_at_ms\": 0\n"
    "    }\n"
    "  ]\n"
    "}";

TEST(MeshRegistryFile, MissingFileIsCreatedWithExactDefaultText) {
  TempDir d;
  // Neither "new" nor "dir" exists yet, so the load has to create the parent directories too.
  fs::path path = d / "new" / "dir" / "meshes.json";
  auto reg = load_or_create_mesh_registry(path);
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  EXPECT_EQ(*reg, default_mesh_registry());
  EXPECT_EQ(slurp(path), kDefaultMeshes);
  EXPECT_EQ(testing::mode_of(path), 0600u);
  auto again = load_mesh_registry(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *reg);
}

TEST(MeshRegistryFile, UnusableContentGivesDefaultsAndLeavesFile) {
  // The rows cover an empty mesh list, a missing field, a fractional time, a repeated key, a time
  // one above the largest 64-bit signed integer, and text that is not JSON.
  const char* texts[] = {
      R"({"active_mesh": "work", "meshes": []})",
      R"({"active_mesh": "a", "meshes": [{"name": "a", "mesh_id": "x"}]})",
      R"({"active_mesh": "a", "meshes": [{"name": "a", "mesh_id": "x", "created_at_ms": 1.5}]})",
      R"({"active_mesh": "a", "active_mesh": "b", "meshes": [{"name": "a", "mesh_id": "x", "created_at_ms": 1}]})",
      R"({"active_mesh": "a", "meshes": [{"name": "a", "mesh_id": "x", "created_at_ms": 9223372036854775808}]})",
      "not json",
  };
  for (const char* text : texts) {
    TempDir d;
    spit(d / "meshes.json", text);
    auto reg = load_or_create_mesh_registry(d / "meshes.json");
    ASSERT_TRUE(reg.ok()) << text;
    EXPECT_EQ(*reg, default_mesh_registry()) << text;
    // The defaults exist just in memory here; writing them out would destroy what the user could
    // still mend.
    EXPECT_EQ(slurp(d / "meshes.json"), text);
  }
}

TEST(MeshRegistryFile, AcceptsWhatItDoesNotCheckAndWritesKnownKeysInOrder) {
  TempDir d;
  spit(d / "meshes.json",
       R"({"extra": 1, "meshes": [{"created_at_ms": -5, "mesh_id": "abc", "name": "Odd"}], "active_mesh": "nowhere"})");
  // An active mesh that is not listed, a negative time and a capital in the name all load
  // unchanged. The unknown key is accepted but is gone after the save, which also puts the known
  // keys in their fixed order.
  auto reg = load_or_create_mesh_registry(d / "meshes.json");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->active_mesh, "nowhere");
  ASSERT_EQ(reg->meshes.size(), 1u);
  EXPECT_EQ(reg->meshes[0], (MeshEntry{"Odd", "abc", -5}));
  ASSERT_TRUE(save_mesh_registry(*reg, d / "meshes.json").ok());
  EXPECT_EQ(slurp(d / "meshes.json"),
            "{\n  \"active_mesh\": \"nowhere\",\n  \"meshes\": [\n    {\n      \"name\": \"Odd\",\n"
            "      \"mesh_id\": \"abc\",\n      \"created_at_ms\": -5\n    }\n  ]\n}");
  // Array form of both records.
  spit(d / "meshes.json", R"(["w", [["w", "id", 7]]])");
  // In this form the position decides the field: active mesh then meshes, and within a mesh the
  // name, id and creation time.
  auto arr = load_or_create_mesh_registry(d / "meshes.json");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->meshes[0], (MeshEntry{"w", "id", 7}));
}

TEST(MeshRegistryFile, DirectoryAtPathIsAReadError) {
  TempDir d;
  fs::create_directory(d / "meshes.json");
  // Something exists at the path but cannot be read as a file, so it must not be taken for a
  // missing registry and replaced with defaults.
  auto r = load_or_create_mesh_registry(d / "meshes.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to read " + quote_str((d / "meshes.json").native()));
}

// The mesh commands' load refuses what the tolerant load replaces with the
// defaults, and leaves the file alone; a registry that parses reads the same.
TEST(MeshRegistryFile, LoadForCommandsFailsOnUnparsableFile) {
  TempDir d;
  fs::path path = d / "meshes.json";
  for (const char* text : {R"({"active_mesh": "work", "meshes": [)", R"({"active_mesh": "a", "active_mesh": "b"})", ""}) {
    spit(path, text);
    auto r = load_mesh_registry_or_fail(path);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, "Failed to parse " + quote_str(path.native())) << text;
    ASSERT_TRUE(r.error().cause);
    EXPECT_EQ(slurp(path), text);
  }
  // This text parses but lists no meshes, so even the strict load gives the defaults. A missing
  // file is likewise no error and is created below.
  spit(path, R"({"active_mesh": "work", "meshes": []})");
  EXPECT_EQ(*load_mesh_registry_or_fail(path), default_mesh_registry());
  fs::remove(path);
  EXPECT_EQ(*load_mesh_registry_or_fail(path), default_mesh_registry());
  EXPECT_EQ(slurp(path), kDefaultMeshes);
}

TEST(ActiveMeshName, TrimsAndFoldsAsciiCase) {
  struct Case {
    const char* stored;
    const char* expected;
  } cases[] = {{"  Work  ", "work"}, {"   ", "default"}, {"Ärger", "Ärger"}, {"nowhere", "nowhere"}};
  // Folding covers ASCII letters alone, so the capital Ä stays. A blank name means "default",
  // while a name that is not in the registry is returned as it is.
  for (const auto& c : cases) {
    TempDir d;
    MeshRegistry reg = default_mesh_registry();
    reg.active_mesh = c.stored;
    ASSERT_TRUE(save_mesh_registry(reg, d / "meshes.json").ok());
    EXPECT_EQ(read_active_mesh_name(d.path), c.expected);
  }
  TempDir empty;
  // Asking for the name in an empty directory also creates the default registry file.
  EXPECT_EQ(read_active_mesh_name(empty.path), "default");
  EXPECT_EQ(slurp(empty / "meshes.json"), kDefaultMeshes);
}

TEST(MeshRegistryFile, UpdatesFromTwoProcessesAreBothKept) {
  TempDir d;
  fs::path path = d / "meshes.json";
  ASSERT_TRUE(load_or_create_mesh_registry(path).ok());
  constexpr int kPerProcess = 15;
  pid_t child = ::fork();
  // Both processes run the same loop, and the differing first letter keeps their mesh names apart,
  // so create_mesh has no duplicates to refuse.
  const char* who = child == 0 ? "c" : "p";
  for (int i = 0; i < kPerProcess; ++i) {
    // The load, the change and the save have to act as one step across processes; otherwise one
    // could save over a mesh the other had just added.
    Status s = update_mesh_registry(path, [&](MeshRegistry& reg) -> Status {
      return create_mesh(reg, std::string(who) + std::to_string(i)).ok() ? Status() : Status(Error("create"));
    });
    if (!s.ok() && child == 0) ::_exit(1);
    EXPECT_TRUE(s.ok());
  }
  // _exit ends the child here, so it neither runs the remaining tests nor removes the temporary
  // directory the parent still uses.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto reg = load_or_create_mesh_registry(path);
  ASSERT_TRUE(reg.ok());
  // The default mesh plus 15 from each process makes 31.
  EXPECT_EQ(reg->meshes.size(), 1u + 2 * kPerProcess);
}

TEST(NodeRecord, DefaultsAndRepair) {
  TempDir d;
  ::setenv("QUILLFERN_CONFIG_DIR", d.path.c_str(), 1);
  auto a = default_node_config(), b = default_node_config();
  EXPECT_NE(a.node_id, b.node_id);
  EXPECT_TRUE(std::regex_match(a.node_id, std::regex("node-[0-9a-f]{8}")));
  EXPECT_EQ(a.vault_dir, d / "vault");

  fs::path path = d / "node.json";
  // The rows are an empty file, a record without default_engine, and ports on either side of the
  // 16-bit range.
  const char* broken[] = {"", R"({"node_id": "n", "listen_address": "a", "listen_port": 1, "vault_dir": "v"})",
                          R"({"node_id": "n", "listen_address": "a", "listen_port": 70000, "default_engine": "e", "vault_dir": "v"})",
                          R"({"node_id": "n", "listen_address": "a", "listen_port": -1, "default_engine": "e", "vault_dir": "v"})"};
  for (const char* text : broken) {
    spit(path, text);
    auto cfg = load_node_config(path);
    ASSERT_TRUE(cfg.ok()) << text;
    EXPECT_EQ(cfg->listen_port, 5288);
    auto reread = load_node_config(path);
    ASSERT_TRUE(reread.ok());
    // Default node ids differ from one call to the next, so an equal id on the second load shows
    // that the first load saved its record.
    EXPECT_EQ(reread->node_id, cfg->node_id) << "the defaults were written back";
  }
  std::string good =
      R"({"node_id": "n", "listen_address": "a", "listen_port": 7, "default_engine": "e", "vault_dir": "v", "x": 1})";
  // An unknown key does not count as damage, so the record is used and the file keeps its exact
  // text.
  spit(path, good);
  auto cfg = load_node_config(path);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->node_id, "n");
  EXPECT_EQ(cfg->listen_port, 7);
  EXPECT_EQ(slurp(path), good);

  // These bytes are not valid UTF-8; here the load fails and leaves the file alone instead of
  // writing defaults over it.
  spit(path, "\xff\xfe");
  EXPECT_FALSE(load_node_config(path).ok());
  EXPECT_EQ(slurp(path), "\xff\xfe");
}

}  // namespace
}  // namespace qf
