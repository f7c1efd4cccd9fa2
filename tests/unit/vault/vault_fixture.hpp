/*
 * Points the configuration and runtime variables into a new temporary directory before each test
 * and removes that directory afterwards. The free functions touch files directly, so a test can
 * inspect or damage what the vault wrote.
 */
#pragma once
// A private configuration directory per test, with the vault of one mesh.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/vault/layout.hpp"

namespace qf::vault::testing {

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_raw(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st;
  // lstat reports on a symlink itself, not its target; a missing file gives 0.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-vault-test-XXXXXX";
    // mkdtemp writes the final name into tmpl, so root can be set only after it.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("QUILLFERN_CONFIG_DIR", root.c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  VaultPaths open_mesh(const std::string& mesh = "default") {
    auto p = prepare_vault_paths(mesh);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
    return p.ok() ? *p : VaultPaths{};
  }
  fs::path root;
};

}  // namespace qf::vault::testing
