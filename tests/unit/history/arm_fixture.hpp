/*
 * Base for tests that run command coroutines inside the test process. SetUp isolates the node's
 * environment under root_ and fills ctx_, a test passes a task built on ctx_ to run or
 * run_printing, and TearDown deletes the tree.
 */
#pragma once
// One private configuration directory per test and a way to run an arm's
// task to completion, capturing what it prints.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "cli/run_context/run_context.hpp"
#include "common/isolated_node.hpp"
#include "core/base/fs.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::testing_support {

namespace fs = std::filesystem;

struct Printed {
  Status status;
  std::string out;
  std::string err;
};

class ArmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = isolate_node_environment("qf-armtest");
    ASSERT_FALSE(root_.empty());
    reload_context();
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path config_dir() const { return root_ / "config"; }

  // As the dispatcher sets it up before every run.
  void reload_context(std::optional<std::string> mesh_option = std::nullopt) {
    ctx_.config_dir = config_dir();
    auto reg = load_or_create_mesh_registry(mesh_registry_path(ctx_.config_dir));
    // A registry that cannot be loaded gives way to the default one, so ctx_ has an active mesh
    // either way.
    ctx_.registry = reg ? *reg : default_mesh_registry();
    ctx_.mesh_option = mesh_option;
    ctx_.mesh = mesh_option.value_or(ctx_.registry.active_mesh);
  }

  // Drives the task on an event loop of its own and returns once that loop has no work left.
  static Status run(rt::Task<Status> task) {
    asio::io_context io;
    std::optional<Status> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Status s) {
      error = e;
      result = std::move(s);
    });
    io.run();
    // A task that threw has no meaningful status, so its exception is passed on before the result
    // is read.
    if (error) std::rethrow_exception(error);
    return *result;
  }

  static Printed run_printing(rt::Task<Status> task) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Printed p;
    p.status = run(std::move(task));
    p.out = ::testing::internal::GetCapturedStdout();
    p.err = ::testing::internal::GetCapturedStderr();
    return p;
  }

  std::string read(const fs::path& p) {
    // Reads at most 1 MiB. A failed read becomes a marker text, which makes a comparison fail with
    // a readable message.
    auto r = read_file_capped(p, 1 << 20);
    return r ? *r : std::string("<missing>");
  }

  fs::path root_;
  RunContext ctx_;
};

}  // namespace qf::testing_support
