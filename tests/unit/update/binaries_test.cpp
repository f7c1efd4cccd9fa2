/*
 * Exercises the helpers an update relies on: byte ranges and cached digests of a file, recognising
 * the desktop companion, parsing its restart port, and rewriting a service unit. The file tests
 * each get a fresh temporary directory with a ten-byte file whose digits equal their offsets, so
 * an expected range can be read off directly. The remaining tests are pure text in, value out.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/fs.hpp"
#include "daemon/update/companion.hpp"
#include "daemon/update/file_range.hpp"
#include "daemon/update/manifest.hpp"
#include "daemon/update/unit_migration.hpp"

namespace qf::update {
namespace {

class FileRange : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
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
  // A length beyond the end is cut short: 50 bytes from offset 5 give the five that remain. An
  // offset at or past the end is an empty success, not an error.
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
  // One byte more under the same path: the cached digest must not be served again.
  ASSERT_TRUE(write_file_atomic(file_, "01234567890"));
  auto second = file_sha256_cached(file_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 11u);
  EXPECT_NE(second->second, first->second);
  EXPECT_FALSE(file_sha256_cached(dir_ / "nope"));
}

TEST(Companion, NamesTheEngine) {
  // The explicit length 19 keeps the two trailing NULs after the 17 letters.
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

TEST(Companion, RestartPort) {
  // Text that is no number from 0 to 65535 gives 5287, while a plain 0 stays 0.
  struct Case {
    std::string text;
    uint16_t port;
  } cases[] = {{" 6001\n", 6001}, {"+6001", 6001}, {"0", 0}, {"65535", 65535}, {"-1", 5287},
               {"70000", 5287},   {"abc", 5287},  {"", 5287}, {"60 01", 5287}};
  for (const auto& c : cases) EXPECT_EQ(companion_restart_port(c.text), c.port) << c.text;
}

TEST(UnitMigration, Replacements) {
  EXPECT_EQ(migrated_unit_text("[Service]\nReadWritePaths=%h/.config/quillfern /tmp\n"),
            "[Service]\nReadWritePaths=%h/.config/quillfern /tmp\n");
  // The leading "-" lets systemd ignore a path that does not exist.
  EXPECT_EQ(migrated_unit_text("ProtectHome=read-only\nReadWritePaths=%h/.config/quillfern /tmp\n"),
            "ProtectHome=false\nReadWritePaths=-%h/.config/quillfern -%h/.local -%h/.cache /tmp\n");
  EXPECT_EQ(migrated_unit_text("ProtectHome=read-only\nReadWritePaths=/x\n"), "ProtectHome=false\nReadWritePaths=/x\n");
}

}  // namespace
}  // namespace qf::update
