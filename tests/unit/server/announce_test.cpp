// AnnounceClip end to end inside one process: a client on loopback over TLS
// (this user's socket, so served) calls the real service, whose handlers run
// on the runtime as in the daemon.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/paths.hpp"
#include "core/hooks/rules.hpp"
#include "core/hooks/watch_stream.hpp"
#include "core/rpc/client.hpp"
#include "core/peer_tls/context.hpp"
#include "core/rpc/server.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/peer_handoff.hpp"

namespace qf::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool wait_until(F done, std::chrono::seconds bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AnnounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-announce-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("QUILLFERN_CONFIG_DIR", (root / "cfg").c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("QUILLFERN_IPC_SOCKET", (root / "run" / "sock").c_str(), 1);
    fs::create_directories(root / "cfg");
    auto built = rt::Runtime::build();
    ASSERT_TRUE(built.ok());
    runtime = std::move(*built);
    auto state = std::make_shared<MeshServiceState>();
    state->node_id = "this-node";
    state->ipc = std::make_shared<IpcServerContext>();
    state->ipc->config_dir = root / "cfg";
    // The intake's events show each clip it took in.
    events = clip_event_channel().subscribe(runtime->executor());
    acceptor.emplace(runtime->io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    rpc::ClipboardMeshServer server;
    server.handlers = std::make_shared<const rpc::ClipboardMeshHandlers>(clipboard_mesh_handlers(state));
    auto ended = std::make_shared<std::promise<void>>();
    listener_ended = ended->get_future();
    auto on_end = [ended](std::exception_ptr) { ended->set_value(); };
    auto contexts = tls::local_tls_contexts();
    ASSERT_TRUE(contexts) << contexts.error().message;
    own_pin = tls::PeerPin{"this-node", (*contexts)->own_fingerprint()};
    asio::co_spawn(runtime->io(), rpc::serve_clipboard_mesh_listener(*acceptor, server, *contexts), on_end);
  }
  void TearDown() override {
    events.reset();
    if (acceptor) {
      // The acceptor belongs to the runtime's io_context and must go before
      // it does, once the listener that uses it has stopped.
      asio::post(acceptor->get_executor(), [this] { acceptor->close(); });
      bool ended = listener_ended.valid() && listener_ended.wait_for(10s) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the listener did not stop when its acceptor closed";
      if (ended) acceptor.reset();
    }
    runtime.reset();
    fs::remove_all(root);
  }

  rpc::CallResult<rpc::ClipAck> announce(const rpc::ClipAnnouncement& msg) {
    const uint16_t port = acceptor->local_endpoint().port();
    auto call = [](uint16_t port, std::optional<tls::PeerPin> pin,
                   rpc::ClipAnnouncement msg) -> rt::Task<rpc::CallResult<rpc::ClipAck>> {
      const rpc::ChannelSettings settings{2000ms, 10000ms, std::nullopt, std::nullopt};
      auto client = co_await rpc::connect_clipboard_mesh(co_await asio::this_coro::executor, "127.0.0.1", port, pin,
                                                         settings);
      if (!client) co_return rpc::RpcStatus{rpc::StatusCode::Unavailable, client.error().message, {}};
      rpc::Metadata md{{"x-quillfern-node-id", "laptop-ann-otter"}, {"x-quillfern-platform", "linux-x64"}};
      co_return co_await rpc::call_announce_clip(*client, std::move(msg), std::move(md));
    };
    return runtime->block_on(call(port, own_pin, msg));
  }

  rpc::ClipAnnouncement sealed(const std::string& text, char n) {
    auto paths = vault::prepare_vault_paths("default");
    auto key = vault::load_or_create_vault_key(*paths);
    rpc::ClipAnnouncement a;
    a.metadata = rpc::ClipMetadata{};
    a.metadata->clip_id = std::string("5eed0000-0000-4000-8000-00000000000") + n;
    a.metadata->origin_node_id = "laptop-ann-otter";
    a.metadata->timestamp_ms = 1700000000000;
    a.metadata->mime_types = {"text/plain"};
    a.metadata->payload_size_bytes = static_cast<int64_t>(text.size());
    a.metadata->nonce = vault::generate_aead_nonce();
    std::string ct = *vault::encrypt_chacha20_poly1305(*key, text, a.metadata->nonce);
    a.auth_tag = ct.substr(ct.size() - 16);
    ct.resize(ct.size() - 16);
    a.preview_ciphertext = std::move(ct);
    return a;
  }

  // The intake's next event, or nothing within `wait`.
  std::optional<WatchClipEvent> next_event(std::chrono::milliseconds wait = 20000ms) {
    auto take = [](ClipEventChannel::Receiver& r, std::chrono::milliseconds wait)
        -> rt::Task<std::optional<WatchClipEvent>> {
      auto got = co_await rt::with_timeout(r.recv(), wait);
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    };
    return runtime->block_on(take(*events, wait));
  }

  fs::path root;
  std::unique_ptr<rt::Runtime> runtime;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::future<void> listener_ended;
  std::unique_ptr<ClipEventChannel::Receiver> events;
  std::optional<tls::PeerPin> own_pin;
};

// An accepted clip is in the vault when the answer comes, then goes through
// one intake and one fan-out; the same clip announced again goes through
// neither.
TEST_F(AnnounceTest, AnAcceptedClipRunsOneIntakeAndOneFanOut) {
  const uint64_t fan_outs = fan_out_call_count();
  rpc::ClipAnnouncement msg = sealed("from the peer", '1');
  auto ack = announce(msg);
  ASSERT_TRUE(ack.ok()) << ack.status().message;
  EXPECT_TRUE(ack.message().accepted) << ack.message().rejection_reason;
  auto paths = vault::prepare_vault_paths("default");
  auto stored = vault::find_vault_clip(*paths, msg.metadata->clip_id);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->origin_node_id, "laptop-ann-otter");
  auto first = next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->clip_id, msg.metadata->clip_id);
  EXPECT_EQ(first->origin, "remote");
  EXPECT_EQ(first->mesh, "default");
  ASSERT_TRUE(wait_until([&] { return fan_out_call_count() == fan_outs + 1; }));

  auto again = announce(msg);
  ASSERT_TRUE(again.ok() && again.message().accepted);
  // A later clip's intake shows that the repeat's would have come by now.
  auto later = sealed("a later clip", '2');
  ASSERT_TRUE(announce(later).ok());
  auto second = next_event();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->clip_id, later.metadata->clip_id);
  ASSERT_TRUE(wait_until([&] { return fan_out_call_count() == fan_outs + 2; }));
}

// Announcements arriving side by side share index saves; each is answered
// only once the save that holds its clip is on disk: the index file read
// back at the moment of the answer names it, with a blob that opens.
TEST_F(AnnounceTest, EachAnswerComesOnlyOnceItsClipIsOnDisk) {
  auto paths = vault::prepare_vault_paths("default");
  ASSERT_TRUE(paths.ok());
  const std::string ids = "456789ab";
  std::vector<rpc::ClipAnnouncement> msgs;
  for (char n : ids) msgs.push_back(sealed(std::string("side by side ") + n, n));
  std::vector<std::string> missing(msgs.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < msgs.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto ack = announce(msgs[i]);
      if (!ack.ok() || !ack.message().accepted) {
        missing[i] = "not accepted";
        return;
      }
      std::ifstream f(paths->index_path, std::ios::binary);
      auto on_disk = vault::parse_vault_index(std::string(std::istreambuf_iterator<char>(f), {}));
      const std::string& id = msgs[i].metadata->clip_id;
      if (!on_disk || !on_disk->clips.count(id)) {
        missing[i] = "answered before its index save";
        return;
      }
      auto opened = vault::decrypt_clip_blob(*paths, on_disk->clips.at(id));
      if (!opened.ok() || !*opened) missing[i] = "answered before its blob";
    });
  go = true;
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(missing[i], "") << ids[i];
  for (size_t i = 0; i < msgs.size(); ++i) (void)next_event();
}

// A rule for clips from peers that swallows: the clip leaves the vault again
// (by its id), and is still passed on to the other peers.
TEST_F(AnnounceTest, ASwallowedClipLeavesTheVaultAndIsStillPassedOn) {
  HooksConfig rules;
  HookRule r;
  r.id = "drop";
  r.origins = {"remote"};
  r.match_prefix = "[gone]";
  r.disposition = HookDisposition::kSwallow;
  r.action = HookExecAction{"printf '%s' \"$QUILLFERN_ORIGIN\" > " + (root / "origin").string()};
  rules.hooks.push_back(r);
  ASSERT_TRUE(save_hooks_config(rules, resolve_config_dir() / "hooks.json").ok());

  const uint64_t fan_outs = fan_out_call_count();
  rpc::ClipAnnouncement msg = sealed("[gone] secret", '3');
  ASSERT_TRUE(announce(msg).ok());
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->disposition, "swallow");
  ASSERT_TRUE(wait_until([&] { return fan_out_call_count() == fan_outs + 1; }));
  auto paths = vault::prepare_vault_paths("default");
  auto stored = vault::find_vault_clip(*paths, msg.metadata->clip_id);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->has_value());
  EXPECT_TRUE(vault::is_clip_tombstoned(*paths, msg.metadata->clip_id));
  std::ifstream f(root / "origin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "remote");
}

// A placeholder is taken, new or for a clip already here (its pin and time),
// only sealed under its own key: the form earlier builds sent, under the
// mesh key with the nonce of the clip's blob, is refused either way.
TEST_F(AnnounceTest, APlaceholderIsTakenOnlyUnderItsOwnKey) {
  auto paths = vault::prepare_vault_paths("default");
  ASSERT_TRUE(paths.ok());
  const vault::Key32 key = *vault::load_or_create_vault_key(*paths);
  auto placeholder = [&](char n, bool early, bool pinned) {
    rpc::ClipAnnouncement a = sealed("unused", n);
    a.metadata->mime_types = {"image/png"};
    a.metadata->payload_size_bytes = 70000;
    a.metadata->nonce = std::string(12, n);
    a.metadata->is_pinned = pinned;
    std::string bytes = early ? *vault::encrypt_chacha20_poly1305(key, "QFREMOT1", a.metadata->nonce)
                              : *vault::seal_remote_placeholder(key, a.metadata->nonce);
    a.preview_ciphertext = bytes.substr(0, 8);
    a.auth_tag = bytes.substr(8);
    return a;
  };
  struct Case {
    char n;
    bool early, pinned, accepted;
    std::string reason;
  } cases[] = {
      {'9', false, false, true, ""},
      {'9', false, true, true, ""},
      {'9', true, false, false, "Clip 5eed0000-0000-4000-8000-000000000009 does not open under this mesh's key; not stored"},
      {'8', true, false, false, "Clip 5eed0000-0000-4000-8000-000000000008 is not a valid remote placeholder; not stored"},
  };
  for (const Case& c : cases) {
    auto ack = announce(placeholder(c.n, c.early, c.pinned));
    ASSERT_TRUE(ack.ok()) << ack.status().message;
    EXPECT_EQ(ack.message().accepted, c.accepted) << c.n << c.early << c.pinned;
    EXPECT_EQ(ack.message().rejection_reason, c.reason);
  }
  auto held = vault::find_vault_clip(*paths, "5eed0000-0000-4000-8000-000000000009");
  ASSERT_TRUE(held.ok() && *held);
  EXPECT_TRUE((*held)->is_pinned);
  EXPECT_EQ(vault::as_view(**vault::decrypt_clip_blob(*paths, **held)), "QFREMOT1");
  EXPECT_FALSE(vault::find_vault_clip(*paths, "5eed0000-0000-4000-8000-000000000008")->has_value());
}

}  // namespace
}  // namespace qf::server
