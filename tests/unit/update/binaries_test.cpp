#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/fs.hpp"
#include "daemon/update/artifacts.hpp"
#include "daemon/update/companion.hpp"
#include "daemon/update/file_range.hpp"
#include "daemon/update/manifest.hpp"
#include "daemon/update/unit_migration.hpp"

namespace qf::update {
namespace {

class FileRange : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-range-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "bin";
    ASSERT_TRUE(write_file_atomic(file_, "0123456789"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_, file_;
};

TEST_F(FileRange, Ranges) {
  struct Case {
    uint64_t offset;
    std::optional<uint64_t> length;
    std::string bytes;
  } cases[] = {{0, std::nullopt, "0123456789"}, {5, 3, "567"}, {5, 50, "56789"}, {10, 1, ""}, {11, std::nullopt, ""},
               {0, 0, ""}};
  for (const auto& c : cases) {
    auto r = read_file_range(file_, c.offset, c.length);
    ASSERT_TRUE(r) << c.offset;
    EXPECT_EQ(*r, c.bytes) << c.offset;
  }
  auto missing = read_file_range(dir_ / "nope", 0, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to open binary file \"" + (dir_ / "nope").string() + "\"");
  EXPECT_FALSE(read_file_range(dir_, 0, 1));
}

TEST_F(FileRange, DigestCacheFollowsChanges) {
  auto first = file_sha256_cached(file_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 10u);
  EXPECT_EQ(first->second, "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  ASSERT_TRUE(write_file_atomic(file_, "01234567890"));
  auto second = file_sha256_cached(file_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 11u);
  EXPECT_NE(second->second, first->second);
  EXPECT_FALSE(file_sha256_cached(dir_ / "nope"));
}

TEST(Manifest, CompactJsonInFieldOrder) {
  BinaryManifest m{"0.13.0", "linux-x64", 42, {{"quillfern", {"quillfern", 7, "ab"}}}, std::nullopt, std::nullopt};
  EXPECT_EQ(*serialize_binary_manifest(m),
            R"({"version":"0.13.0","platform":"linux-x64","timestamp_ms":42,"binaries":{"quillfern":{"name":"quillfern","size":7,"sha256":"ab"}}})");
  m.binaries.clear();
  m.android_apk_sha256 = "cd";
  m.android_apk_size = 9;
  EXPECT_EQ(*serialize_binary_manifest(m),
            R"({"version":"0.13.0","platform":"linux-x64","timestamp_ms":42,"binaries":{},"android_apk_sha256":"cd","android_apk_size":9})");
}

// The stand-in hands out the running executable only, under its one name.
TEST(Artifacts, OnlyTheRunningExecutable) {
  auto m = select_advertised_build(std::nullopt);
  EXPECT_EQ(m.platform, "linux-x64");
  EXPECT_EQ(m.version, "0.13.0");
  ASSERT_EQ(m.binaries.count("quillfern"), 1u);
  EXPECT_EQ(select_advertised_build(std::string("nonsense")).platform, "linux-x64");
  auto win = select_advertised_build(std::string("win-x64"));
  EXPECT_EQ(win.platform, "win-x64");
  EXPECT_TRUE(win.binaries.empty());
  EXPECT_TRUE(locate_local_artifact("quillfern", std::nullopt));
  EXPECT_TRUE(locate_local_artifact("quillfern", std::string("linux-x64")));
  for (auto name : {"quillfern-desktop", "../quillfern", "quillfern/", "", "manifest"})
    EXPECT_FALSE(locate_local_artifact(name, std::nullopt)) << name;
  EXPECT_FALSE(locate_local_artifact("quillfern", std::string("win-x64")));
}

TEST(Companion, NamesTheEngine) {
  struct Case {
    std::string text;
    bool engine;
  } cases[] = {{"/usr/bin/quillfern-desktop", true},
               {"/home/u/.local/bin/quillfern-desktop (deleted)", true},
               {"C:\\x\\quillfern-desktop.exe", true},
               {"  quillfern-desktop \n", true},
               {std::string("quillfern-desktop\0\0", 19), true},
               {"/usr/bin/quillfern", false},
               {"quillfern-desktop-helper", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(names_desktop_companion(c.text), c.engine) << c.text;
}

TEST(UnitMigration, Replacements) {
  EXPECT_EQ(migrated_unit_text("[Service]\nReadWritePaths=%h/.config/quillfern /tmp\n"),
            "[Service]\nReadWritePaths=%h/.config/quillfern /tmp\n");
  EXPECT_EQ(migrated_unit_text("ProtectHome=read-only\nReadWritePaths=%h/.config/quillfern /tmp\n"),
            "ProtectHome=false\nReadWritePaths=-%h/.config/quillfern -%h/.local -%h/.cache /tmp\n");
  EXPECT_EQ(migrated_unit_text("ProtectHome=read-only\nReadWritePaths=/x\n"), "ProtectHome=false\nReadWritePaths=/x\n");
}

}  // namespace
}  // namespace qf::update
