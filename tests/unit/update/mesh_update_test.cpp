// Whom an update run asks, and how: every request goes over TLS to the
// certificate pinned for the peer it names, by id or by address; another key
// at that address gets no request; an entry without a pinned certificate is
// never called; a loopback address with no peer there is this node's own
// daemon, asked with its own certificate. The peers here serve a manifest of
// this very version over PullPayload, so no run installs anything. Each test
// runs in a network namespace of its own.
#include <mutex>

#include <gtest/gtest.h>

#include "common/isolated_node.hpp"
#include "common/tls_peer.hpp"
#include "core/base/version.hpp"
#include "core/binaries/artifacts.hpp"
#include "core/binaries/manifest.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/state_file.hpp"
#include "core/rpc/server.hpp"
#include "daemon/update/mesh_update.hpp"
#include "unit/config/test_util.hpp"

namespace qf::update {
namespace {

using testing_support::TestNode;

bool in_netns() { return qf::testing::rerun_in_netns("QF_UPDATE_NETNS", "ip link set lo up; exec \"$0\" \"$@\""); }

// A peer that hands out a manifest of this build over PullPayload and
// nothing over HTTP; it records every pull it was asked.
class ManifestPeer {
 public:
  ManifestPeer(const TestNode& node, const std::string& address) {
    binaries::BinaryManifest m;
    m.version = std::string(kVersion);
    m.platform = std::string(binaries::kOwnPlatform);
    m.timestamp_ms = 1;
    m.binaries["quillfern"] = binaries::BinaryInfo{"quillfern", 4096, std::string(64, 'a'), {}};
    manifest_ = binaries::serialize_binary_manifest(m).value();
    auto handlers = std::make_shared<rpc::ClipboardMeshHandlers>();
    handlers->pull_payload = [this](rpc::RpcRequest<rpc::PayloadRequest> req)
        -> asio::awaitable<rpc::CallResult<rpc::PayloadStream>> {
      {
        std::lock_guard lock(mu_);
        pulls_.push_back(req.message.clip_id);
      }
      if (!req.message.clip_id.starts_with("__binary__:manifest"))
        co_return rpc::RpcStatus{rpc::StatusCode::NotFound, "no such binary", {}};
      auto sent = std::make_shared<bool>(false);
      rpc::PayloadStream stream;
      stream.next = [sent, text = manifest_]() -> asio::awaitable<std::optional<rpc::PayloadStreamItem>> {
        if (*sent) co_return std::nullopt;
        *sent = true;
        rpc::PayloadChunk c;
        c.total_chunks = 1;
        c.chunk_ciphertext = text;
        co_return rpc::PayloadStreamItem(std::move(c));
      };
      co_return rpc::RpcResponse<rpc::PayloadStream>{std::move(stream), {}};
    };
    server_.handlers = handlers;
    listener_ = std::make_unique<testing_support::TestListener>(
        &node,
        [this](tls::PeerStream s) -> asio::awaitable<void> {
          char first[4];
          auto [ec, n] = co_await s.read_some(asio::buffer(first));
          if (ec || std::string_view(first, n) != std::string_view("PRI ").substr(0, n)) co_return;
          co_await rpc::serve_http2_connection(std::move(s), server_, std::string(first, n));
        },
        address);
  }
  ~ManifestPeer() { listener_->stop(); }
  uint16_t port() const { return listener_->port(); }
  int accepted() const { return listener_->accepted(); }
  int handshakes() const { return listener_->handshakes(); }
  std::vector<std::string> pulls() {
    std::lock_guard lock(mu_);
    return pulls_;
  }

 private:
  std::string manifest_;
  rpc::ClipboardMeshServer server_;
  std::mutex mu_;
  std::vector<std::string> pulls_;
  std::unique_ptr<testing_support::TestListener> listener_;
};

class MeshUpdateTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QF_UPDATE_NETNS")) return;
    root_ = testing_support::isolate_node_environment("qf-mesh-update");
    dir_ = resolve_config_dir();
    ASSERT_TRUE(state::create_dirs(dir_));
    qf::testing::spit(dir_ / "config.json", R"({"local_peer_id":"laptop-ann-otter"})");
    peer_ = testing_support::make_test_node(root_ / "peer", "desk-bob-heron");
    stranger_ = testing_support::make_test_node(root_ / "stranger", "desk-bob-heron");
    runtime_ = std::move(rt::Runtime::build().value());
  }
  void TearDown() override {
    runtime_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  void peers(std::vector<PeerEntry> entries) {
    PeerRegistry reg;
    for (auto& e : entries) reg.peers[e.peer_id] = e;
    ASSERT_TRUE(save_peer_registry_for_mesh(reg, dir_, "default"));
  }
  Result<bool> run(std::optional<std::string> target) {
    return runtime_->block_on(run_mesh_update("default", std::move(target), false, UpdateCaller::kCommandLine));
  }

  std::filesystem::path root_, dir_;
  TestNode peer_, stranger_;
  std::unique_ptr<rt::Runtime> runtime_;
};

const std::string kManifestPull = "__binary__:manifest:" + std::string(binaries::kOwnPlatform);

// By id, by address and with no target at all: the pinned peer is asked
// over TLS (nothing newer, so the run reports it is up to date).
TEST_F(MeshUpdateTargets, ThePinnedPeerIsAskedByIdAddressOrAsAPeerOfTheMesh) {
  if (!in_netns()) return;
  ManifestPeer bob(peer_, "127.0.0.2");
  peers({testing_support::pinned_entry(peer_, "127.0.0.2", bob.port())});
  for (std::optional<std::string> target : {std::optional<std::string>("desk-bob-heron"),
                                            std::optional<std::string>("127.0.0.2:" + std::to_string(bob.port())),
                                            std::optional<std::string>()}) {
    auto r = run(target);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r) << target.value_or("-");
  }
  const auto pulls = bob.pulls();
  EXPECT_EQ(std::count(pulls.begin(), pulls.end(), kManifestPull), 3) << ::testing::PrintToString(pulls);
  EXPECT_GE(bob.handshakes(), 1);
  // What the peer reported went into its entry.
  EXPECT_EQ(load_peer_registry_for_mesh(dir_, "default").value().peers.at("desk-bob-heron").version,
            std::string(kVersion));
}

// A host with another key at the peer's address, or one the run names by
// address (a forged record's): no request completes there.
TEST_F(MeshUpdateTargets, AnotherKeyAtThePeersAddressGetsNoRequest) {
  if (!in_netns()) return;
  ManifestPeer forger(stranger_, "127.0.0.2");
  peers({testing_support::pinned_entry(peer_, "127.0.0.2", forger.port())});
  for (std::optional<std::string> target : {std::optional<std::string>("desk-bob-heron"),
                                            std::optional<std::string>("127.0.0.2:" + std::to_string(forger.port())),
                                            std::optional<std::string>()}) {
    auto r = run(target);
    ASSERT_FALSE(r) << target.value_or("-");
    EXPECT_EQ(r.error().message,
              "Could not connect to any mesh peer(s) to check for updates. Verify peer connectivity and trust.");
  }
  EXPECT_GT(forger.accepted(), 0);
  EXPECT_EQ(forger.handshakes(), 0);
  EXPECT_TRUE(forger.pulls().empty());
}

// An entry an earlier build paired is never called: named, the run refuses
// and says why; among the mesh's peers, it is left out. An address no peer
// is known at is refused before anything is sent.
TEST_F(MeshUpdateTargets, UnpinnedEntriesAndUnknownAddressesAreNotCalled) {
  if (!in_netns()) return;
  ManifestPeer bob(peer_, "127.0.0.2");
  PeerEntry earlier = testing_support::pinned_entry(peer_, "127.0.0.2", bob.port());
  earlier.cert_fingerprint = "sha256:paired";
  peers({earlier});
  for (const std::string& target : {std::string("desk-bob-heron"), "127.0.0.2:" + std::to_string(bob.port())}) {
    auto r = run(target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message,
              "Refusing to update from peer 'desk-bob-heron': it was paired by an earlier build and must pair again "
              "before it is asked for anything");
  }
  auto none = run(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No remote peers found in mesh 'default' to query for application update.");
  auto unknown = run(std::string("10.9.9.9:6000"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "Refusing to update from 10.9.9.9:6000: no paired peer of mesh 'default' is known there");
  EXPECT_EQ(bob.accepted(), 0);
}

// A loopback address where no peer of the mesh is known: this node's own
// daemon, asked with this node's own certificate; a listener there with
// another key gets no request.
TEST_F(MeshUpdateTargets, ALoopbackAddressIsThisNodesOwnDaemon) {
  if (!in_netns()) return;
  peers({});
  // The node's own credentials, as its daemon presents them.
  const TestNode self = testing_support::make_test_node(dir_, "laptop-ann-otter");
  ManifestPeer own(self, "127.0.0.1");
  auto r = run("127.0.0.1:" + std::to_string(own.port()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  EXPECT_EQ(own.pulls().front(), kManifestPull);

  ManifestPeer other(stranger_, "127.0.0.1");
  auto refused = run("127.0.0.1:" + std::to_string(other.port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(other.handshakes(), 0);
  EXPECT_TRUE(other.pulls().empty());
}

}  // namespace
}  // namespace qf::update
