/*
 * Checks that manifest entries are authenticated with keys derived from the meshes' vault keys. A
 * manifest is signed with a list of keys, and each entry then holds one MAC per key, stored under
 * that key's id. Verification looks up the MAC for one mesh's key and compares it with one made
 * from the version, the platform and the entry. The last part writes a mesh registry and key files
 * to an isolated node and checks which keys are loaded from there.
 */
#include "core/binaries/manifest_auth.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/isolated_node.hpp"
#include "core/base/fs.hpp"
#include "core/binaries/artifacts.hpp"
#include "core/config/mesh_registry.hpp"

namespace qf::binaries {
namespace {

// 64 hex digits, the length of a SHA-256 in text form. It starts with 0, so setting the first
// digit to 1 is a real change that keeps the length valid.
constexpr std::string_view kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Bytes count up from `first`: key_of(1) is 1 to 32 and key_of(2) is 2 to 33, so the keys differ
// in every position.
vault::Key32 key_of(uint8_t first) {
  vault::Key32 k;
  for (size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(first + i);
  return k;
}

// An unsigned manifest: the entry's `macs` start out empty.
BinaryManifest offered() {
  BinaryManifest m;
  m.version = "0.14.0";
  m.platform = "linux-x64";
  m.binaries["quillfern"] = BinaryInfo{"quillfern", 2621440, std::string(kSha), {}};
  return m;
}

// Values from Python's hmac and hashlib for the key 01 02 … 20.
TEST(ManifestAuth, KeyIdAndMacMatchAnOutsideComputation) {
  ManifestKey k = derive_manifest_key(key_of(1));
  EXPECT_EQ(k.key_id, "84a26ae5548e8950");
  EXPECT_EQ(manifest_entry_mac(k, "0.14.0", "linux-x64", offered().binaries.at("quillfern")),
            "9e95b1fdb521bac31362fabfa5548d875c172b6af8e9968159c249a3d4706d01");
}

TEST(ManifestAuth, OnlyAnUntouchedEntryUnderTheMeshKeyVerifies) {
  ManifestKey mine = derive_manifest_key(key_of(1)), theirs = derive_manifest_key(key_of(2));
  BinaryManifest signed_m = offered();
  sign_manifest(signed_m, {mine});
  EXPECT_TRUE(verify_manifest_entry(signed_m, "quillfern", mine, "default"));

  // The messages tell two situations apart. Without a MAC under our key id the entry "is not
  // signed with the key"; with one that doesn't match it "failed authentication". The second case
  // signs a signed copy again with another key only and expects the first message, so signing
  // replaces older MACs rather than adding to them.
  struct Case {
    std::string what;
    std::function<void(BinaryManifest&)> change;
    std::string error;
  } cases[] = {
      {"no macs", [](BinaryManifest& m) { m.binaries["quillfern"].macs.clear(); }, "is not signed with the key"},
      {"another mesh's key", [&](BinaryManifest& m) { sign_manifest(m, {theirs}); }, "is not signed with the key"},
      {"both keys, ours forged",
       [&](BinaryManifest& m) {
         sign_manifest(m, {mine, theirs});
         // Our id now holds a MAC that is genuine, but made with the other key. Finding the id is
         // not enough; the value must match too.
         m.binaries["quillfern"].macs[mine.key_id] = m.binaries["quillfern"].macs[theirs.key_id];
       },
       "failed authentication"},
      {"version raised", [](BinaryManifest& m) { m.version = "0.15.0"; }, "failed authentication"},
      {"platform changed", [](BinaryManifest& m) { m.platform = "linux-amd64"; }, "failed authentication"},
      {"size changed", [](BinaryManifest& m) { m.binaries["quillfern"].size += 1; }, "failed authentication"},
      {"digit flipped", [](BinaryManifest& m) { m.binaries["quillfern"].sha256[0] = '1'; }, "failed authentication"},
      {"mac not hex", [&](BinaryManifest& m) { m.binaries["quillfern"].macs[mine.key_id] = "zz"; },
       "failed authentication"},
      {"empty sha", [](BinaryManifest& m) { m.binaries["quillfern"].sha256.clear(); }, "no valid SHA-256"},
      {"short sha", [](BinaryManifest& m) { m.binaries["quillfern"].sha256.pop_back(); }, "no valid SHA-256"},
      {"size 0", [](BinaryManifest& m) { m.binaries["quillfern"].size = 0; }, "has no size"},
      {"entry missing", [](BinaryManifest& m) { m.binaries.clear(); }, "lists no 'quillfern'"},
  };
  for (const auto& c : cases) {
    // Each change is made to a fresh copy, so the cases can't influence one another.
    BinaryManifest m = signed_m;
    c.change(m);
    auto s = verify_manifest_entry(m, "quillfern", mine, "default");
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(s.error().message.find(c.error), std::string::npos) << c.what << ": " << s.error().message;
  }
  // A MAC made over a flipped digit verifies: the download's digest check
  // is what refuses such a file.
  BinaryManifest flipped = offered();
  flipped.binaries["quillfern"].sha256[0] = '1';
  sign_manifest(flipped, {mine});
  EXPECT_TRUE(verify_manifest_entry(flipped, "quillfern", mine, "default"));
}

class NodeKeys : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing_support::isolate_node_environment("qf-bin-keys"); }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

// The advertised manifest carries one MAC per mesh whose key file exists.
TEST_F(NodeKeys, OneMacPerMeshWithAKey) {
  auto config = root_ / "config";
  MeshRegistry reg = default_mesh_registry();
  // Two meshes join the default one, but only "default" and "work" get a key file below.
  reg.meshes.push_back(MeshEntry{"work", "11111111-1111-1111-1111-111111111111", 0});
  reg.meshes.push_back(MeshEntry{"nokey", "22222222-2222-2222-2222-222222222222", 0});
  ASSERT_TRUE(save_mesh_registry(reg, mesh_registry_path(config)));
  vault::Key32 a = key_of(1), b = key_of(2);
  ASSERT_TRUE(create_dir_all(config / "vault"));
  // The file holds the raw 32 key bytes, and its name contains the name of the mesh.
  ASSERT_TRUE(write_file_atomic(config / "vault" / "vault-default.key", a.view()));
  ASSERT_TRUE(write_file_atomic(config / "vault" / "vault-work.key", b.view()));
  auto keys = node_manifest_keys(config);
  ASSERT_EQ(keys.size(), 2u);
  // Keys come in registry order, with meshes that have no key file left out.
  EXPECT_EQ(keys[0].key_id, "84a26ae5548e8950");
  EXPECT_EQ(keys[1].key_id, derive_manifest_key(b).key_id);
  ASSERT_TRUE(mesh_manifest_key("work"));
  // No directory is passed here, so this lookup depends on the environment that SetUp has
  // isolated.
  EXPECT_EQ(mesh_manifest_key("work")->key_id, keys[1].key_id);
  EXPECT_FALSE(mesh_manifest_key("nokey"));
  EXPECT_FALSE(std::filesystem::exists(config / "vault" / "vault-nokey.key")) << "no key is made";
}

}  // namespace
}  // namespace qf::binaries
