// The PullPayload channel against our own server over TLS on loopback: only
// a stream that ended well and brought every announced chunk is a payload;
// every call rides one connection and names this node (the daemon serves no
// call that names nobody); a server with another key gets none.

#include <gtest/gtest.h>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/peer_tls/context.hpp"
#include "core/rpc/server.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/common/isolated_node.hpp"
#include "tests/common/tls_peer.hpp"

namespace qf::file_receiver {
namespace {

using rpc::PayloadChunk;
using rpc::PayloadStreamItem;

// Chunks "a", "b", "c" of a stream announcing `total`; `cut` items in, a
// status or the end.
rpc::PayloadStream scripted(uint64_t total, size_t cut, bool status_at_cut) {
  auto i = std::make_shared<size_t>(0);
  return {[=]() -> rt::Task<std::optional<PayloadStreamItem>> {
    size_t n = (*i)++;
    if (n == cut) {
      if (status_at_cut) co_return PayloadStreamItem(rpc::RpcStatus{rpc::StatusCode::Internal, "broken", {}});
      co_return std::nullopt;
    }
    PayloadChunk c;
    c.chunk_index = n;
    c.total_chunks = total;
    c.chunk_ciphertext = std::string(1, static_cast<char>('a' + n));
    co_return PayloadStreamItem(std::move(c));
  }};
}

class GrpcChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::isolate_node_environment("qf-receiver-grpc");
    ASSERT_FALSE(root_.empty());
    origin_ = testing_support::make_test_node(root_ / "origin", "desk-ann-fern");
    stranger_ = testing_support::make_test_node(root_ / "stranger", "desk-ann-fern");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The mesh service on a listener that shakes hands as `node`.
  std::unique_ptr<testing_support::TestListener> serve(const testing_support::TestNode& node) {
    auto handlers = std::make_shared<rpc::ClipboardMeshHandlers>();
    handlers->pull_payload = [names = names_](rpc::RpcRequest<rpc::PayloadRequest> req)
        -> rt::Task<rpc::CallResult<rpc::PayloadStream>> {
      std::string named;
      for (const auto& [key, value] : req.metadata)
        if (key == "x-quillfern-node-id") named = value;
      names->push_back(named);
      const std::string& id = req.message.clip_id;
      // The daemon serves no call that names nobody.
      if (named != tls::local_node_id())
        co_return rpc::RpcStatus{rpc::StatusCode::PermissionDenied, "Untrusted or revoked peer", {}};
      if (id == "missing") co_return rpc::RpcStatus{rpc::StatusCode::NotFound, "Clip not found in vault", {}};
      if (id == "whole") co_return rpc::RpcResponse<rpc::PayloadStream>{scripted(3, 3, false), {}};
      if (id == "open-ended") co_return rpc::RpcResponse<rpc::PayloadStream>{scripted(0, 2, false), {}};
      if (id == "short") co_return rpc::RpcResponse<rpc::PayloadStream>{scripted(3, 2, false), {}};
      if (id == "broken") co_return rpc::RpcResponse<rpc::PayloadStream>{scripted(3, 1, true), {}};
      co_return rpc::RpcResponse<rpc::PayloadStream>{scripted(1, 0, false), {}};  // empty
    };
    rpc::ClipboardMeshServer server{handlers};
    return std::make_unique<testing_support::TestListener>(&node, [server](tls::PeerStream s) -> asio::awaitable<void> {
      co_await rpc::serve_http2_connection(std::move(s), server);
    });
  }

  std::filesystem::path root_;
  testing_support::TestNode origin_, stranger_;
  // The x-quillfern-node-id each call named ("" when none).
  std::shared_ptr<std::vector<std::string>> names_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(GrpcChannel, OnlyWholeStreamsArePayloads) {
  auto runtime = std::move(rt::Runtime::build()).value();
  auto listener = serve(origin_);
  auto pull = network_channels().grpc_pull;
  auto settings = rpc::file_range_channel(std::chrono::seconds(5));
  struct Case {
    std::string id;
    std::optional<std::string> got;
    size_t cap = 100;
  } cases[] = {{"whole", "abc"},          {"open-ended", "ab"},     {"short", std::nullopt},
               {"broken", std::nullopt}, {"missing", std::nullopt}, {"empty", std::nullopt},
               {"whole", std::nullopt, 2},
               // A stream the reader stopped leaves the connection to the next call.
               {"whole", "abc"}};
  for (const auto& c : cases) {
    auto got = runtime->block_on(pull("127.0.0.1", listener->port(), origin_.pin(), c.id, settings, c.cap)).body;
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.got) << c.id;
  }
  // Every call, those that failed included, rode the one connection.
  EXPECT_EQ(listener->handshakes(), 1);
  EXPECT_EQ(listener->accepted(), 1);
  // And named this node: a daemon serves a call only for the id it names
  // (unnamed, every range was refused and fetched again over HTTP).
  const std::string own = tls::local_node_id();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(*names_, std::vector<std::string>(std::size(cases), own));
}

TEST_F(GrpcChannel, AnotherKeyGetsNoCall) {
  auto runtime = std::move(rt::Runtime::build()).value();
  auto listener = serve(stranger_);
  auto pull = network_channels().grpc_pull;
  auto got = runtime->block_on(
      pull("127.0.0.1", listener->port(), origin_.pin(), "whole", rpc::file_range_channel(std::chrono::seconds(5)), 100));
  EXPECT_FALSE(got.body);
  EXPECT_FALSE(got.silent);
  EXPECT_EQ(listener->accepted(), 1);
  EXPECT_EQ(listener->handshakes(), 0);
}

}  // namespace
}  // namespace qf::file_receiver
