// A test-only entry into the IPC server and client for end-to-end scripts:
// with QF_IPC_TEST_SERVE set, the "Serve" case runs a server until killed
// (printing "ready" once bound); with QF_IPC_TEST_SEND holding a request
// line, the "Send" case prints the answer, or the error report. Without
// these variables both cases are skipped.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/env.hpp"
#include "core/config/paths.hpp"
#include "core/ipc/client.hpp"
#include "core/runtime/entry.hpp"
#include "daemon/ipc_server/server.hpp"
#include "daemon/ipc_server/vault_hooks.hpp"

namespace qf {
namespace {

TEST(IpcServerEntry, Serve) {
  if (!env_is_set("QF_IPC_TEST_SERVE")) GTEST_SKIP() << "entry for end-to-end scripts";
  int status = rt::main_entry([]() -> rt::Task<Status> {
    auto ctx = std::make_shared<IpcServerContext>();
    ctx->config_dir = resolve_config_dir();
    ctx->clips = vault_clip_hooks();
    auto listener = bind_ipc_server(ipc_server_paths());
    if (!listener) co_return std::move(listener).error();
    std::printf("ready\n");
    std::fflush(stdout);
    co_await serve_ipc(std::move(listener).value(), ctx);
    co_return Status();
  });
  std::_Exit(status);
}

TEST(IpcServerEntry, Send) {
  auto line = env_raw("QF_IPC_TEST_SEND");
  if (!line) GTEST_SKIP() << "entry for end-to-end scripts";
  int status = rt::main_entry([&]() -> rt::Task<Status> {
    auto request = ipc::parse_ipc_request(*line);
    if (!request) co_return std::move(request).error();
    auto answer = co_await ipc::send_ipc_request(*request);
    if (!answer) co_return std::move(answer).error();
    std::printf("%s\n", ipc::serialize_ipc_response(*answer).c_str());
    co_return Status();
  });
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace
}  // namespace qf
