#pragma once
// A private configuration, runtime and socket location per test, no display,
// and the runtime the arms run on.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cli/run_context/run_context.hpp"
#include "common/isolated_node.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"

namespace qf::testing_support {

namespace fs = std::filesystem;

class ClipCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = isolate_node_environment("qf-clipcmds");
    ASSERT_FALSE(root_.empty());
    ctx_.config_dir = root_ / "config";
    ctx_.registry = default_mesh_registry();
    ctx_.mesh = "default";
    auto rt = rt::Runtime::build();
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
  }
  void TearDown() override {
    runtime_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  vault::VaultPaths vault_paths() {
    auto p = vault::prepare_vault_paths(ctx_.mesh);
    EXPECT_TRUE(p.ok());
    return *p;
  }

  // Standard input becomes a pipe holding `bytes`, then its end.
  static void feed_stdin(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }

  fs::path root_;
  RunContext ctx_;
  std::unique_ptr<rt::Runtime> runtime_;
};

}  // namespace qf::testing_support
