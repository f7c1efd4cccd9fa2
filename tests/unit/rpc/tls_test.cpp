// The mesh RPC over TLS between two nodes' certificates: each call proves
// both keys, a client accepts only the certificate it pinned, connections to
// one peer are kept and shared, and Debian's grpcio speaks it with us.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/isolated_node.hpp"
#include "core/peer_tls/certificate.hpp"
#include "core/peer_tls/context.hpp"
#include "tests/unit/rpc/python_peers.hpp"
#include "tests/unit/rpc/test_service.hpp"

namespace qf::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;
using testing::TestServer;

#define CO_ASSERT(cond) \
  if (!(cond)) {        \
    ADD_FAILURE();      \
    co_return;          \
  }

constexpr ChannelSettings kSettings{2000ms, 10000ms, k64MiB, std::nullopt};

class RpcTls : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::isolate_node_environment("qf-rpc-tls");
    ASSERT_FALSE(root_.empty());
    for (auto [name, creds, ctx] : {std::tuple{"node-srv", &server_creds_, &server_ctx_},
                                    std::tuple{"node-py", &py_creds_, &py_ctx_}}) {
      auto made = tls::load_or_create_tls_credentials(root_ / name / "certs", name);
      ASSERT_TRUE(made) << made.error().message;
      *creds = std::move(made).value();
      auto contexts = tls::TlsContexts::make(*creds);
      ASSERT_TRUE(contexts);
      *ctx = std::move(contexts).value();
    }
    auto own = tls::local_tls_contexts();
    ASSERT_TRUE(own) << own.error().message;
    own_fingerprint_ = (*own)->own_fingerprint();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = (root_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path root_;
  tls::TlsCredentials server_creds_, py_creds_;
  std::shared_ptr<const tls::TlsContexts> server_ctx_, py_ctx_;
  std::string own_fingerprint_;
};

// The server learns the client's certificate on every call; two handles to
// the same pinned peer ride one connection (the calls come from one client
// port); a stream of 10 MiB arrives byte for byte.
TEST_F(RpcTls, PinnedCallsShareOneConnection) {
  Runtime rt;
  TestServer server(rt, {}, server_ctx_);
  const std::optional<tls::PeerPin> pin = tls::PeerPin{"node-srv", server_creds_.fingerprint};
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto client = co_await connect_clipboard_mesh(ex, "127.0.0.1", server.port(), pin, kSettings);
      CO_ASSERT(client.ok());
      ClipAnnouncement who;
      who.metadata = ClipMetadata{};
      who.metadata->clip_id = "who";
      auto ack = co_await call_announce_clip(*client, who);
      CO_ASSERT(ack.ok());
      seen.push_back(ack.message().rejection_reason);
    }
    EXPECT_TRUE(seen[0].starts_with(own_fingerprint_ + " ")) << seen[0];
    EXPECT_EQ(seen[0], seen[1]) << "a second handle opened a second connection";

    auto client = co_await connect_clipboard_mesh(ex, "127.0.0.1", server.port(), pin, kSettings);
    CO_ASSERT(client.ok());
    PayloadRequest req{"pieces:10", 0};
    auto call = co_await call_pull_payload(*client, req);
    CO_ASSERT(call.ok());
    uint64_t index = 0;
    bool intact = true;
    while (auto item = co_await call.message().next()) {
      auto* chunk = std::get_if<PayloadChunk>(&*item);
      CO_ASSERT(chunk);
      intact = intact && chunk->chunk_ciphertext == testing::piece_chunk_bytes("pieces:10", index);
      ++index;
    }
    EXPECT_EQ(index, 40u);
    EXPECT_TRUE(intact);
  }());
}

// A reader that falls behind over TLS holds the server back: the answer's
// pieces are made as the connection drains, so what the server holds stays
// within the stream's share of the answer budget and one write, far under
// the 16 MiB answer, and every chunk still arrives intact.
TEST_F(RpcTls, ASlowReaderHoldsTheServerBack) {
  Runtime rt;
  TestServer server(rt, {}, server_ctx_);
  const std::optional<tls::PeerPin> pin = tls::PeerPin{"node-srv", server_creds_.fingerprint};
  testing::peak_live_piece_bytes = testing::live_piece_bytes.load();
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect_clipboard_mesh(co_await asio::this_coro::executor, "127.0.0.1", server.port(), pin,
                                                  kSettings);
    CO_ASSERT(client.ok());
    PayloadRequest req{"pieces:64", 0};
    auto call = co_await call_pull_payload(*client, req);
    CO_ASSERT(call.ok());
    uint64_t index = 0;
    bool intact = true;
    while (auto item = co_await call.message().next()) {
      auto* chunk = std::get_if<PayloadChunk>(&*item);
      CO_ASSERT(chunk);
      intact = intact && chunk->chunk_ciphertext == testing::piece_chunk_bytes("pieces:64", index);
      // Long pauses early on, while most of the answer is still to come.
      if (++index % 16 == 0 && index <= 64) co_await testing::sleep_for(200ms);
    }
    EXPECT_EQ(index, 256u);
    EXPECT_TRUE(intact);
  }());
  EXPECT_LT(testing::peak_live_piece_bytes.load(), size_t{4} << 20);
}

// A peer serves a call only for the id it names: over TLS every call that
// names none (pulls, revocations) names this node, the id its certificate
// stands for; an id the caller gives goes as given, and plain HTTP/2
// (pairing) names nobody.
TEST_F(RpcTls, EveryCallOverTlsNamesANode) {
  Runtime rt;
  TestServer pinned(rt, {}, server_ctx_);
  TestServer plain(rt);
  const std::optional<tls::PeerPin> pin = tls::PeerPin{"node-srv", server_creds_.fingerprint};
  const std::string own_id = tls::local_node_id();
  ASSERT_FALSE(own_id.empty());
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ClipAnnouncement ann;
    ann.metadata = ClipMetadata{};
    ann.metadata->clip_id = "a1";
    // Requests and metadata as named variables (GCC 12, docs/rpc.md).
    const Metadata none, given{{"x-quillfern-node-id", "cpp@work"}};
    const std::optional<tls::PeerPin> no_pin;
    auto named = [&](uint16_t port, const std::optional<tls::PeerPin>& with,
                     const Metadata& md) -> asio::awaitable<std::string> {
      auto client = co_await connect_clipboard_mesh(ex, "127.0.0.1", port, with, kSettings);
      if (!client) co_return "no channel: " + client.error().message;
      Metadata sent = md;
      auto ack = co_await call_announce_clip(*client, ann, std::move(sent));
      co_return ack.ok() ? ack.message().rejection_reason : "failed: " + ack.status().message;
    };
    const std::string unnamed = co_await named(pinned.port(), pin, none);
    const std::string as_given = co_await named(pinned.port(), pin, given);
    const std::string on_plain = co_await named(plain.port(), no_pin, none);
    EXPECT_EQ(unnamed, "node=" + own_id);
    EXPECT_EQ(as_given, "node=cpp@work");
    EXPECT_EQ(on_plain, "no node");
  }());
}

// A peer that presents another certificate than the one pinned: the
// handshake fails, the message names the peer and the address, and the
// server runs no call.
TEST_F(RpcTls, AnotherKeyIsRefusedBeforeAnyCall) {
  Runtime rt;
  TestServer server(rt, {}, server_ctx_);
  const std::optional<tls::PeerPin> pin = tls::PeerPin{"node-srv", py_creds_.fingerprint};
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect_clipboard_mesh(co_await asio::this_coro::executor, "127.0.0.1", server.port(), pin,
                                                  kSettings);
    CO_ASSERT(!client.ok());
    const std::string want = "Peer 'node-srv' at 127.0.0.1:" + std::to_string(server.port()) + " presented another key";
    EXPECT_EQ(client.error().message, want);
  }());
  EXPECT_EQ(server.counters->calls, 0);
}

// grpcio with mutual TLS: its client (presenting node-py's certificate) runs
// every method against our server, which sees that certificate; our client
// calls its server with node-py pinned and is refused when it pins another.
TEST_F(RpcTls, GrpcioSpeaksMutualTlsWithUs) {
  (void)testing::generated();
  Runtime rt;
  TestServer server(rt, {}, server_ctx_);
  const std::string env = "env QF_TLS_CERT=" + write("py.crt", py_creds_.certificate_pem) +
                          " QF_TLS_KEY=" + write("py.key", py_creds_.private_key_pem) +
                          " QF_TLS_ROOT=" + write("srv.crt", server_creds_.certificate_pem) + " QF_TLS_NAME=node-srv ";
  const testing::Output o = testing::run(env + "/usr/bin/python3 " + testing::kPeers + "grpc_client.py " +
                                         testing::generated() + " " + std::to_string(server.port()) + " who");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, py_creds_.fingerprint + "\n");

  ASSERT_EQ(::setenv("QF_TLS_CERT", write("py.crt", py_creds_.certificate_pem).c_str(), 1), 0);
  ASSERT_EQ(::setenv("QF_TLS_KEY", write("py.key", py_creds_.private_key_pem).c_str(), 1), 0);
  auto own = tls::local_tls_contexts();
  ASSERT_TRUE(own);
  std::ifstream own_cert(std::string(::getenv("QUILLFERN_CONFIG_DIR")) + "/certs/tls-cert.pem");
  ASSERT_EQ(::setenv("QF_TLS_ROOT", write("own.crt", std::string(std::istreambuf_iterator<char>(own_cert), {})).c_str(), 1), 0);
  testing::Child py({"/usr/bin/python3", testing::kPeers + "grpc_server.py", testing::generated()});
  const auto port = static_cast<uint16_t>(std::atoi(py.read_line().c_str()));
  ASSERT_NE(port, 0);
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::optional<tls::PeerPin> good = tls::PeerPin{"node-py", py_creds_.fingerprint};
    auto client = co_await connect_clipboard_mesh(ex, "127.0.0.1", port, good, kSettings);
    CO_ASSERT(client.ok());
    ClipAnnouncement ann;
    ann.metadata = ClipMetadata{};
    ann.metadata->clip_id = "a1";
    Metadata md{{"x-quillfern-node-id", "cpp"}};
    auto ack = co_await call_announce_clip(*client, ann, md);
    CO_ASSERT(ack.ok());
    EXPECT_EQ(ack.message().rejection_reason, "node=cpp");
    const std::optional<tls::PeerPin> bad = tls::PeerPin{"node-py", server_creds_.fingerprint};
    auto refused = co_await connect_clipboard_mesh(ex, "localhost", port, bad, kSettings);
    EXPECT_FALSE(refused.ok());
  }());
}

}  // namespace
}  // namespace qf::rpc
