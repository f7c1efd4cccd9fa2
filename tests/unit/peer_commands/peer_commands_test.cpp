/*
 * Tests the commands that list, revoke and synchronize paired peers. The listing tests compare
 * whole output texts, and one test checks that tasks yield results in the order they finish. The
 * revocation and sync tests run the real commands against a registry and vault in a temporary
 * directory, inside a network namespace of their own, with the process-wide peer_services() table
 * partly replaced by fakes. Each of these captures standard error around the command, then
 * compares the lines, the notices sent and what is left on disk. The fixture saves the services
 * before a test changes them and puts them back afterwards.
 */
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "cli/peer_commands/peer_commands.hpp"
#include "cli/peer_commands/peer_services.hpp"
#include "cli/peer_commands/task_set.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/paths.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"
#include "tests/common/isolated_node.hpp"
#include "tests/common/tls_peer.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The default fingerprint has the full form, sha256: and 64 hex digits, so a peer built without
// one counts as pinned. Tests that need a peer from an earlier build overwrite the field.
PeerEntry peer(std::string id, std::string host, uint16_t port, bool trusted, std::string platform = "",
               std::string version = "", int64_t paired = 1,
               std::string fingerprint = "sha256:" + std::string(64, '0')) {
  PeerEntry p;
  p.peer_id = std::move(id);
  p.host = std::move(host);
  p.port = port;
  p.cert_fingerprint = std::move(fingerprint);
  p.is_trusted = trusted;
  p.paired_at_ms = paired;
  p.platform = std::move(platform);
  p.version = std::move(version);
  return p;
}

TEST(PeersListing, TextRowsBadgesAndSuffixes) {
  const std::string pinned = "sha256:" + std::string(64, 'a');
  // The versions show the prefix rule: v1.2, vv1.2 and 2 are printed as v1.2, v1.2 and v2, so
  // exactly one v stands in front. The escape byte in the last id would let a peer name drive the
  // terminal; it must come out as U+FFFD, the bytes ef bf bd.
  std::vector<PeerEntry> peers = {peer("alpha-1", "10.0.0.2", 5288, true, "Linux-x64", "v1.2", 1, pinned),
                                  peer("beta-2", "10.0.0.3", 7301, true, "", "vv1.2", 1, pinned),
                                  peer("gamma-3", "10.0.0.4", 5288, true, "windows", "", 1, pinned),
                                  peer("delta-4", "10.0.0.5", 5288, true, "", ""),
                                  peer("eps\x1b]0;x-5", "10.0.0.6", 5288, true, "ios", "2")};
  // Paired by an earlier build (no pinned certificate): served nothing but
  // pairing until paired again, and the row says so.
  peers[1].cert_fingerprint = "sha256:paired";
  // An empty fingerprint has to lead to the same note as the placeholder text above.
  peers[3].cert_fingerprint = "";
  // The icon is chosen without regard to case, while the brackets show the platform as stored:
  // Linux-x64 gets the penguin and keeps its capital. With neither platform nor version the
  // brackets are left out, as for delta-4.
  EXPECT_EQ(format_mesh_peers_text("default", "desk-me-lynx", peers),
            "QuillFern Trusted Peers (Mesh: default):\n"
            "  Local Peer: desk-me-lynx\n"
            "  Remote Peers (5):\n"
            "    • 🐧 alpha-1 (10.0.0.2:5288) [Linux-x64 v1.2]\n"
            "    • 💻 beta-2 (10.0.0.3:7301) [v1.2] — pair again\n"
            "    • ⊞ gamma-3 (10.0.0.4:5288) [windows]\n"
            "    • 💻 delta-4 (10.0.0.5:5288) — pair again\n"
            "    • 📱 eps\xef\xbf\xbd]0;x-5 (10.0.0.6:5288) [ios v2]\n");
  EXPECT_EQ(format_mesh_peers_text("work", "me", {}),
            "QuillFern Trusted Peers (Mesh: work):\n  Local Peer: me\n  No remote peers paired on mesh 'work'. Run "
            "'quillfern pair' to link a device.\n");
}

TEST(PeersListing, JsonKeysInOrder) {
  EXPECT_EQ(format_mesh_peers_json({}), "[]\n");
  // The fingerprint and the trust flag are each written under two names, and readers of either
  // name must find the same value. The keys are in alphabetical order.
  PeerEntry earlier = peer("alpha-1", "10.0.0.2", 5288, true, "linux-x64", "1.2", 77);
  earlier.cert_fingerprint = "sha256:paired";
  EXPECT_EQ(format_mesh_peers_json({earlier}),
            "[\n  {\n    \"cert_fingerprint\": \"sha256:paired\",\n    \"cert_fingerprint_sha256\": \"sha256:paired\",\n"
            "    \"host\": \"10.0.0.2\",\n    \"is_trusted\": true,\n    \"pair_again\": true,\n"
            "    \"paired_at_ms\": 77,\n"
            "    \"peer_id\": \"alpha-1\",\n    \"platform\": \"linux-x64\",\n    \"port\": 5288,\n"
            "    \"trusted\": true,\n    \"version\": \"1.2\"\n  }\n]\n");
  const std::string listed = format_mesh_peers_json({peer("alpha-1", "10.0.0.2", 5288, true)});
  EXPECT_NE(listed.find("\"cert_fingerprint\": \"sha256:" + std::string(64, '0') + "\""), std::string::npos);
  // The flag follows from the form of the fingerprint: the same peer with a full one needs no new
  // pairing.
  EXPECT_NE(listed.find("\"pair_again\": false"), std::string::npos);
}

TEST(TaskSet, CompletionOrderOnASingleThreadedRuntime) {
  asio::io_context io;
  std::vector<int> got;
  // The lambda captures nothing and gets its target as a parameter, because a coroutine's captures
  // live in the lambda object and not in its frame. The reference stays valid since got outlives
  // io.run().
  auto body = [](std::vector<int>& out) -> rt::Task<void> {
    auto after = [](int n, std::chrono::milliseconds d) -> rt::Task<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      co_await t.async_wait(asio::use_awaitable);
      co_return n;
    };
    std::vector<rt::Task<int>> tasks;
    // Delays of 60, 5 and 30 ms make the finishing order 2, 3, 1, unlike both the order of
    // insertion and its reverse. Waiting for the tasks one after another would give 1, 2, 3.
    tasks.push_back(after(1, 60ms));
    tasks.push_back(after(2, 5ms));
    tasks.push_back(after(3, 30ms));
    out = co_await gather_in_completion_order(std::move(tasks));
    // Removals with no ids finish at once.
    std::vector<std::pair<std::string, std::vector<std::string>>> none = {{"default", {}}};
    co_await join_peer_request_tasks(std::move(none));
  };
  asio::co_spawn(io, body(got), asio::detached);
  // run() returns once no work is left, so a join that never finished would hang here.
  // asio::detached drops an exception from the body; it would show only as a wrong result below.
  io.run();
  EXPECT_EQ(got, (std::vector<int>{2, 3, 1}));
}

// Standard error of the code under test, into a file.
class StderrCapture {
 public:
  // The swap is made on descriptor 2 itself, so it catches output however it is written. The file
  // name holds only the process id, which allows one capture at a time in a process.
  StderrCapture() : path_(fs::temp_directory_path() / ("qf-stderr-" + std::to_string(::getpid()))) {
    // The real standard error must be duplicated before dup2 replaces it, or there would be
    // nothing to go back to.
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // This is the step that puts descriptor 2 back, so call it once for each capture, and before any
  // ASSERT that may leave the test: a failure message printed earlier would land in the file.
  std::string finish() {
    ::dup2(saved_, 2);
    ::close(saved_);
    std::ifstream in(path_);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    fs::remove(path_);
    return text;
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// Sets up one node with four paired peers that differ in what they can be sent: alpha-1 is the one
// to revoke, beta-2 has a second address, gamma-3 has no address and delta-4 no pinned
// certificate.
class Revoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Rounds and notices reach 127.0.0.2 and .3: on a loopback of our own.
    static bool isolated = [] {
      return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    }();
    ASSERT_TRUE(isolated) << "needs root for a network namespace";
  }
  void SetUp() override {
    // The environment has to be redirected before resolve_config_dir() and the vault calls look up
    // their paths, or they would work on the real configuration of whoever runs the tests.
    root_ = testing_support::isolate_node_environment("qf-revoke");
    ASSERT_FALSE(root_.empty());
    config_ = resolve_config_dir();
    // One certificate serves for every pinned peer, since these tests need only a fingerprint of
    // the right form or, for beta-2, one that a stranger's key does not match.
    node_ = testing_support::make_test_node(root_ / "peer", "beta-2");
    PeerRegistry reg;
    reg.peers["alpha-1"] = peer("alpha-1", "127.0.0.2", 5288, true, "", "", 10, node_.fingerprint());
    reg.peers["alpha-1"].verified_host = "127.0.0.2";
    // Discovery last heard beta-2 elsewhere; it was paired at 127.0.0.3:5288.
    reg.peers["beta-2"] = peer("beta-2", "127.0.0.9", 6000, true, "", "", 20, node_.fingerprint());
    reg.peers["beta-2"].verified_host = "127.0.0.3";
    reg.peers["beta-2"].verified_port = 5288;
    // No address at all: told nothing.
    reg.peers["gamma-3"] = peer("gamma-3", "", 5288, true, "", "", 30, node_.fingerprint());
    // Paired by an earlier build (no certificate pinned): told nothing.
    reg.peers["delta-4"] = peer("delta-4", "127.0.0.4", 5288, true, "", "", 40, "sha256:paired");
    ASSERT_TRUE(save_peer_registry_for_mesh(reg, config_, "default").ok());
    auto paths = vault::prepare_vault_paths("default");
    ASSERT_TRUE(paths.ok());
    paths_ = *paths;
    // These clips are sealed before any command runs, so they show whether old content stays
    // readable after a rotation.
    for (const char* text : {"one", "two", "three"})
      ASSERT_TRUE(vault::store_clip_in_vault(paths_, text, "text/plain", false, std::nullopt, {}).ok());
    // The table is shared by the whole process; a fake left in it would leak into the next test.
    saved_ = peer_services();
    auto built = rt::Runtime::build();
    ASSERT_TRUE(built.ok());
    runtime_ = std::move(*built);
  }
  void TearDown() override {
    // The runtime goes first, before the services and the directory that its work could still be
    // using.
    runtime_.reset();
    peer_services() = saved_;
    fs::remove_all(root_);
  }
  std::string key_file() {
    std::ifstream in(paths_.key_path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // A clip that cannot be opened turns into "?", so comparing two results shows a lost clip as
  // well as a changed order.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    auto clips = vault::list_vault_clips_newest_first(paths_);
    EXPECT_TRUE(clips.ok());
    for (const auto& c : *clips) {
      auto p = vault::load_clip_payload(paths_, c.clip_id);
      out.push_back(p.ok() && *p ? std::string(vault::as_view((*p)->payload)) : "?");
    }
    return out;
  }

  fs::path root_, config_;
  testing_support::TestNode node_;
  vault::VaultPaths paths_;
  PeerServices saved_;
  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(Revoke, NoticesRotationAndLines) {
  struct Notice {
    std::string peer, addresses, id;
  };
  // Shared pointers, because a notice that has been given up on may unwind later than the code
  // that started it.
  auto notices = std::make_shared<std::vector<Notice>>();
  auto mu = std::make_shared<std::mutex>();
  // How the silent peer's notices went: how many were awaited at once, and
  // how they ended (cut off by the command, or answered after all because
  // the command kept waiting).
  struct Silent {
    int in_flight = 0, most_in_flight = 0, cut_off = 0, answered_late = 0;
  };
  auto silent = std::make_shared<Silent>();
  peer_services().notify_peer_of_update = [notices, mu, silent](sync::PeerRoute route, std::string id, std::string,
                                                                std::string, uint64_t) -> rt::Task<bool> {
    const bool beta = route.pin.peer_id == "beta-2";
    {
      // The lock is confined to this block so that it is released before the co_await below: a
      // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread
      // that locked it.
      std::lock_guard lock(*mu);
      std::string addresses;
      for (const auto& a : route.addresses) addresses += (addresses.empty() ? "" : " ") + a.host + ":" + std::to_string(a.port);
      notices->push_back({route.pin.peer_id, addresses, id});
      if (beta) silent->most_in_flight = std::max(silent->most_in_flight, ++silent->in_flight);
    }
    if (!beta) co_return true;
    // It answers only long after the command's limit: a notice given up
    // on is cancelled, which unwinds this frame.
    struct Outcome {
      // The frame keeps its own references. The lambda's captures belong to the lambda object,
      // which goes away when the services are restored.
      std::shared_ptr<std::mutex> mu;
      std::shared_ptr<Silent> silent;
      bool answered = false;
      ~Outcome() {
        std::lock_guard lock(*mu);
        --silent->in_flight;
        // The destructor runs on both ways out. Cancellation destroys the frame while answered is
        // still false; only a sleep that ran its full 30 s sets it, and then the notice counts as
        // late.
        ++(answered ? silent->answered_late : silent->cut_off);
      }
    };
    Outcome outcome{mu, silent};
    co_await rt::sleep_for(30s);
    outcome.answered = true;
    co_return true;
  };
  // Texts and key are read before the command, as it replaces the key file.
  const auto before = texts();
  const std::string old_key = key_file();
  StderrCapture err;
  // The blanks around the name check that the argument is trimmed before the lookup.
  Status s = runtime_->block_on(run_peers_command(std::string(" alpha-1 "), false, config_, "default"));
  const std::string lines = err.finish();
  ASSERT_TRUE(s.ok()) << s.error().message;

  const std::string new_key = key_file();
  ASSERT_EQ(new_key.size(), 32u);
  EXPECT_NE(new_key, old_key);
  unsigned char digest[32];
  // The command prints a digest of the key and never the key itself: the first 12 hex digits of
  // its SHA-256, which are 6 bytes. The buffer needs 65 characters, two for each of 32 bytes and
  // one for the terminator.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(new_key.data()), 32);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, 32);
  // The full text is compared, so the order of the lines counts, and so does what is absent:
  // gamma-3, which has no address, gets no warning.
  EXPECT_EQ(lines, "✓ Revoked mesh access for peer 'alpha-1' (127.0.0.2:5288) on mesh 'default'.\n"
                   "✓ Rotated 256-bit ChaCha20-Poly1305 key (" +
                       std::string(hex, 12) +
                       "...) and re-encrypted local vault clips for mesh 'default'.\n"
                       "⚠️  Peer 'beta-2' did not take the new key of mesh 'default' (no answer from its pinned "
                       "certificate within 5 s): it cannot open clips sealed from now on until it is paired again.\n"
                       "⚠️  Peer 'delta-4' was not given the new key of mesh 'default': it was paired by an earlier "
                       "build and must pair again.\n");
  // The removed peer first; then the remaining peers, in storage order: who
  // left, then the new key, each to its pinned key at its address, the other
  // port, then the address it was verified at. A peer without a pinned
  // certificate or without any address gets nothing.
  ASSERT_EQ(notices->size(), 2u);
  EXPECT_EQ((*notices)[0].peer, "alpha-1");
  // The recorded port 5288 is followed by 5287. The verified host is the same, so it adds no third
  // address.
  EXPECT_EQ((*notices)[0].addresses, "127.0.0.2:5288 127.0.0.2:5287");
  EXPECT_TRUE((*notices)[0].id.starts_with("__control__:unpair:")) << (*notices)[0].id;
  EXPECT_TRUE((*notices)[0].id.ends_with("@default"));
  EXPECT_EQ((*notices)[1].peer, "beta-2");
  EXPECT_EQ((*notices)[1].addresses, "127.0.0.9:6000 127.0.0.9:5288 127.0.0.3:5288");
  EXPECT_EQ((*notices)[1].id, "__control__:unpair:alpha-1@default");
  // The silent peer's first notice was given up on and the command went on
  // without its answer, and without waiting on it again for the new key
  // (whose notice the next test sees).
  {
    std::lock_guard lock(*mu);
    EXPECT_EQ(silent->cut_off, 1);
    EXPECT_EQ(silent->answered_late, 0);
    EXPECT_EQ(silent->most_in_flight, 1);
  }

  EXPECT_EQ(texts(), before);
  auto keyring = vault::read_keyring_keys(paths_);
  ASSERT_FALSE(keyring.empty());
  // The replaced key moves to the front of the keyring rather than being thrown away.
  EXPECT_EQ(std::string(keyring.front().view()), old_key);
  auto reg = load_peer_registry_for_mesh(config_, "default");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->peers.count("alpha-1"), 0u);
  // Removal alone is not enough: the id also enters the revoked set, so the registry remembers
  // that it was shut out.
  EXPECT_EQ(reg->revoked.count("alpha-1"), 1u);
  // The default mesh keeps its key under two file names, and a rotation has to write both; a stale
  // copy would hold the revoked key.
  for (const char* name : {"vault.key", "vault-default.key"}) {
    std::ifstream in(paths_.base_dir / name, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), new_key) << name;
  }
}

// A remaining peer that answers is told who left, then the new key.
TEST_F(Revoke, ARemainingPeerGetsWhoLeftThenTheNewKey) {
  auto ids = std::make_shared<std::vector<std::string>>();
  peer_services().notify_peer_of_update = [ids](sync::PeerRoute route, std::string id, std::string, std::string,
                                                uint64_t) -> rt::Task<bool> {
    // Only beta-2 is recorded, as alpha-1 is sent a notice of its own that would disturb the
    // comparison.
    if (route.pin.peer_id == "beta-2") ids->push_back(id);
    co_return true;
  };
  StderrCapture err;
  Status s = runtime_->block_on(run_peers_command(std::string("alpha-1"), false, config_, "default"));
  const std::string lines = err.finish();
  ASSERT_TRUE(s.ok()) << s.error().message;
  const std::string new_key = key_file();
  char key_hex[65];
  sodium_bin2hex(key_hex, sizeof key_hex, reinterpret_cast<const unsigned char*>(new_key.data()), 32);
  // Comparing the vector checks the order as well: the departure comes before the key. The rekey
  // notice carries the new key itself, as 64 hex digits.
  EXPECT_EQ(*ids, (std::vector<std::string>{"__control__:unpair:alpha-1@default",
                                            "__control__:rekey:" + std::string(key_hex) + "@default"}));
  EXPECT_EQ(lines.find("beta-2' did not take"), std::string::npos) << lines;
}

TEST_F(Revoke, AllPeersAndEmptyMesh) {
  peer_services().notify_peer_of_update = [](sync::PeerRoute, std::string, std::string, std::string,
                                             uint64_t) -> rt::Task<bool> { co_return true; };
  StderrCapture err;
  Status s = runtime_->block_on(run_peers_command(std::nullopt, true, config_, "default"));
  // The second run finds the mesh already empty. That is no failure: it returns success and prints
  // a line beginning with an exclamation mark.
  Status again = runtime_->block_on(run_peers_command(std::nullopt, true, config_, "default"));
  const std::string lines = err.finish();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(lines.find("✓ Revoked mesh access for peer 'alpha-1' (127.0.0.2:5288)"), std::string::npos) << lines;
  // A peer without a host is revoked like the others, and its address prints as a bare :5288.
  EXPECT_NE(lines.find("✓ Revoked mesh access for peer 'gamma-3' (:5288)"), std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with("! No paired peers exist on mesh 'default'.\n")) << lines;
  auto reg = load_peer_registry_for_mesh(config_, "default");
  ASSERT_TRUE(reg.ok());
  EXPECT_TRUE(reg->peers.empty());
  EXPECT_TRUE(reg->revoked.empty());  // --all leaves the revoked set alone
  EXPECT_EQ(texts().size(), 3u);
}

TEST_F(Revoke, SyncWithoutReachablePeers) {
  // No round reaches its peer here: each trusted peer with a host and a
  // pinned certificate is named (in the order the rounds end) and the
  // command fails; the peer without a host takes no part, the one without a
  // certificate is named and not called.
  int probes = 0;
  // The counter is captured by reference, which works because both commands finish inside this
  // test. Replacing the probe also keeps discovery from altering the addresses in the registry.
  peer_services().probe_lan_peers = [&probes](std::filesystem::path, std::string) -> rt::Task<void> {
    ++probes;
    co_return;
  };
  StderrCapture err;
  Status s = runtime_->block_on(run_sync_command(std::nullopt, false, config_, "default"));
  // A name that matches no peer ends with success and a message, unlike the run before it, where
  // peers existed but none answered.
  Status none = runtime_->block_on(run_sync_command(std::string("nobody"), false, config_, "default"));
  const std::string text = err.finish();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "No peer of mesh 'default' answered; nothing was synchronized.");
  ASSERT_TRUE(none.ok());
  // One probe for each command: discovery runs even when the name turns out to match nobody.
  EXPECT_EQ(probes, 2);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines.front(), "⚠️  Peer 'delta-4' was paired by an earlier build and must pair again before it syncs.");
  EXPECT_EQ(lines.back(), "No trusted peers available to synchronize on mesh 'default'.");
  // The first and last lines have fixed places and were checked above. What remains comes from
  // rounds that may end in either order, so it is sorted before the comparison.
  lines.pop_back();
  lines.erase(lines.begin());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"⚠️  Peer 'alpha-1' (127.0.0.2:5288) did not answer.",
                                             "⚠️  Peer 'beta-2' (127.0.0.9:6000) did not answer."}));
}

// Another key at a peer's address: the round sends nothing there, the
// command names the peer and the address, and with no other peer it fails.
TEST_F(Revoke, SyncNamesAPeerThatPresentedAnotherKey) {
  // The stranger bears the same id as the real peer and differs only in its key, so a check of the
  // name alone would let it through.
  auto stranger = testing_support::make_test_node(root_ / "stranger", "beta-2");
  int requests = 0;
  // It listens at the address the registry holds for beta-2. The handler counts streams handed to
  // it, which should stay at zero.
  testing_support::TestListener forger(&stranger, [&requests](tls::PeerStream s) -> asio::awaitable<void> {
    ++requests;
    s.close();
    co_return;
  }, "127.0.0.9", 6000);
  peer_services().probe_lan_peers = [](std::filesystem::path, std::string) -> rt::Task<void> { co_return; };
  StderrCapture err;
  Status s = runtime_->block_on(run_sync_command(std::string("beta-2"), false, config_, "default"));
  const std::string lines = err.finish();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "No peer of mesh 'default' answered; nothing was synchronized.");
  // A wrong key is reported in its own words, not as a peer that did not answer.
  EXPECT_EQ(lines, "⚠️  Peer 'beta-2' at 127.0.0.9:6000 presented another key: nothing was exchanged with it.\n");
  // The connection did arrive, so the zeros below come from the failed handshake and not from a
  // peer that was never called.
  EXPECT_EQ(forger.accepted(), 1);
  EXPECT_EQ(forger.handshakes(), 0);
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace qf
