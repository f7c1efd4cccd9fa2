// The mesh sync loop with a scripted round: which peers it syncs, the other
// port and rediscovery, how raises and quiet pauses space its cycles, and
// the version decision (self-update, one update trigger per 600 s).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/isolated_node.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/state_file.hpp"
#include "daemon/sync/round_steps.hpp"
#include "daemon/sync/seams.hpp"
#include "daemon/sync/sync_loop.hpp"
#include "daemon/sync/wakeup.hpp"
#include "unit/config/test_util.hpp"
#include "unit/sync/fake_peer.hpp"

namespace qf::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Round {
  std::string host;
  uint16_t port;
  std::string mesh;
  bool operator==(const Round&) const = default;
};

using testing::peer;

struct LoopTest : ::testing::Test {
  std::filesystem::path root, dir;
  std::unique_ptr<rt::Runtime> runtime;
  std::mutex mu;
  std::vector<Round> rounds;
  std::vector<Clock::time_point> cycles;
  // Counts per (host, port) that the scripted round gives back.
  std::map<std::pair<std::string, uint16_t>, RoundCounts> answers;

  void SetUp() override {
    root = testing_support::isolate_node_environment("qf-loop");
    dir = resolve_config_dir();
    ASSERT_TRUE(state::create_dirs(dir));
    testing::make_peer_node(root);
    // A pending raise from an earlier test of this process would start a cycle early.
    while (sync_wakeup_pending()) runtime_for_drain();
  }
  void runtime_for_drain() {
    auto r = std::move(rt::Runtime::build().value());
    r->block_on([]() -> rt::Task<void> { (void)co_await wait_sync_wakeup_for(1ms); }());
  }
  void TearDown() override {
    stop();
    set_sync_seams({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void peers(const std::string& mesh, std::vector<PeerEntry> entries) {
    PeerRegistry reg;
    for (auto& e : entries) reg.peers[e.peer_id] = e;
    ASSERT_TRUE(save_peer_registry_for_mesh(reg, dir, mesh));
  }
  PeerEntry stored(const std::string& id, const std::string& mesh = "default") {
    return load_peer_registry_for_mesh(dir, mesh).value().peers.at(id);
  }

  // The loop ends with its runtime; taken down while it waits, no file
  // work of it is left running on the blocking pool as the program exits.
  void stop() {
    for (auto deadline = Clock::now() + 10s; runtime && !sync_wakeup_waiting() && Clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
    runtime.reset();
  }
  // The loop runs on until this is dropped. Declared after what a test's seams
  // and callbacks capture by reference, it takes the loop down before those go
  // out of scope, an ASSERT's early return included: the loop goes on cycling
  // once the test has seen what it waited for, and a seam called after the
  // test body has ended would write into its freed locals.
  struct [[nodiscard]] Running {
    LoopTest* test;
    explicit Running(LoopTest* t) : test(t) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { test->stop(); }
  };
  Running start(std::function<void(size_t cycle)> on_cycle = {}, std::chrono::milliseconds pause = 300ms) {
    LoopOptions o;
    o.start_delay = 0ms;
    o.pause = pause;
    o.sync_round = [this](vault::VaultPaths, std::string host, uint16_t port, tls::PeerPin pin, std::string mesh,
                          std::string node, uint64_t budget) -> rt::Task<RoundCounts> {
      EXPECT_EQ(node, "laptop-ann-otter");
      EXPECT_EQ(budget, 3000u);
      // Every round checks the certificate pinned for the peer.
      EXPECT_EQ(pin.fingerprint, testing::peer_node().fingerprint());
      std::lock_guard lock(mu);
      rounds.push_back({host, port, mesh});
      auto it = answers.find({host, port});
      co_return it == answers.end() ? RoundCounts{} : it->second;
    };
    o.on_cycle = [this, on_cycle] {
      size_t n;
      {
        std::lock_guard lock(mu);
        cycles.push_back(Clock::now());
        n = cycles.size();
      }
      if (on_cycle) on_cycle(n);
    };
    runtime = std::move(rt::Runtime::build().value());
    asio::co_spawn(runtime->executor(), mesh_sync_loop("laptop-ann-otter", std::move(o)), asio::detached);
    return Running(this);
  }
  bool wait_cycles(size_t n, std::chrono::seconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        if (cycles.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<Round> rounds_so_far() {
    std::lock_guard lock(mu);
    return rounds;
  }
};

TEST_F(LoopTest, TrustedPeersOtherPortAndTheSpacingOfCycles) {
  // An entry an earlier build paired gets no round until it pairs again.
  PeerEntry earlier = peer("old-eve-crane", "10.0.0.5", 5288);
  earlier.cert_fingerprint = "sha256:paired";
  peers("default", {peer("desk-bob-heron", "10.0.0.2", 5288), peer("shy-dan-finch", "10.0.0.3", 5288, false),
                    peer("laptop-ann-otter", "10.0.0.4", 5288), earlier});
  answers[{"10.0.0.2", 5287}] = RoundCounts{1, 0};
  int asked = 0;
  SyncSeams seams;
  seams.discover_peer = [&](std::string, uint16_t) -> rt::Task<std::optional<FoundPeer>> {
    ++asked;
    co_return std::nullopt;
  };
  set_sync_seams(seams);
  // Ten raises during the second cycle.
  auto loop = start([](size_t n) {
    if (n == 2)
      for (int i = 0; i < 10; ++i) request_sync_now();
  });
  ASSERT_TRUE(wait_cycles(4));
  auto r = rounds_so_far();
  ASSERT_GE(r.size(), 3u);
  // Nothing on 5288, something on 5287: the peer lives there now.
  EXPECT_EQ(r[0], (Round{"10.0.0.2", 5288, "default"}));
  EXPECT_EQ(r[1], (Round{"10.0.0.2", 5287, "default"}));
  EXPECT_EQ(r[2], (Round{"10.0.0.2", 5287, "default"})) << "the next cycle starts on the saved port";
  EXPECT_TRUE(std::none_of(r.begin(), r.end(), [](const Round& x) { return x.host == "10.0.0.5"; }));
  EXPECT_EQ(stored("desk-bob-heron").port, 5287);
  EXPECT_EQ(asked, 0);
  std::lock_guard lock(mu);
  auto gap = [&](size_t i) { return cycles[i] - cycles[i - 1]; };
  EXPECT_GE(gap(1), 850ms) << "a quiet pause is three rounds";
  EXPECT_LT(gap(2), 250ms) << "raised during the cycle: the next starts at once";
  EXPECT_GE(gap(3), 850ms) << "ten raises are one early cycle";
}

// A round that stored a full round's worth may have left clips behind: the
// next cycle starts without the pause (here a minute: a second cycle at all
// within the wait shows it), and once a round stores less, the pause holds.
TEST_F(LoopTest, AFullRoundIsFollowedByAnotherCycleAtOnce) {
  peers("default", {peer("desk-bob-heron", "10.0.0.2", 5288)});
  answers[{"10.0.0.2", 5288}] = RoundCounts{kMaxStoredBeforePullsStop, 0};
  auto loop = start([this](size_t n) {
    std::lock_guard lock(mu);
    if (n == 2) answers[{"10.0.0.2", 5288}] = RoundCounts{1, 0};
  }, 20s);
  EXPECT_TRUE(wait_cycles(2));
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(cycles.size(), 2u);
}

TEST_F(LoopTest, MeshesActiveMeshAndRediscovery) {
  qf::testing::spit(dir / "meshes.json", R"({"active_mesh":" work ","meshes":[)"
                                         R"({"name":"default","mesh_id":"","created_at_ms":1},)"
                                         R"({"name":"work","mesh_id":"","created_at_ms":2}]})");
  peers("default", {peer("desk-bob-heron", "10.0.0.2", 6000)});
  peers("work", {peer("tab-cal-wren", "10.0.0.5", 5288)});
  peers("other", {peer("far-dan-finch", "10.0.0.9", 5288)});
  std::vector<std::string> bluetooth;
  SyncSeams seams;
  seams.run_bluetooth_receiver = [&](std::string mesh) -> rt::Task<void> {
    std::lock_guard lock(mu);
    bluetooth.push_back(mesh);
    co_return;
  };
  seams.discover_peer = [&](std::string id, uint16_t port) -> rt::Task<std::optional<FoundPeer>> {
    EXPECT_EQ(port, 5288);
    if (id == "tab-cal-wren") co_return FoundPeer{"10.0.0.6", 5400};
    co_return FoundPeer{"10.0.0.2", 6000};  // where it is already stored: nothing more
  };
  set_sync_seams(seams);
  auto loop = start();
  ASSERT_TRUE(wait_cycles(2));
  auto r = rounds_so_far();
  std::vector<Round> first(r.begin(), r.begin() + 5);
  EXPECT_EQ(first, (std::vector<Round>{{"10.0.0.2", 6000, "default"},
                                       {"10.0.0.2", 5288, "default"},
                                       {"10.0.0.5", 5288, "work"},
                                       {"10.0.0.5", 5287, "work"},
                                       {"10.0.0.6", 5400, "work"}}));
  EXPECT_EQ(stored("tab-cal-wren", "work").host, "10.0.0.6");
  EXPECT_EQ(stored("tab-cal-wren", "work").port, 5400);
  EXPECT_EQ(stored("desk-bob-heron").port, 6000);
  std::lock_guard lock(mu);
  EXPECT_EQ(bluetooth.front(), " work ");
}

// An older peer gets one update trigger per 600 s; a newer one starts our
// own update once per 600 s; loopback hosts are never polled.
TEST_F(LoopTest, VersionDecisions) {
  if (!qf::testing::rerun_in_netns("QF_SYNC_NETNS", "ip link set lo up; exec \"$0\" \"$@\"")) return;
  testing::FakePeer old("127.0.0.2", 5288, {});
  peers("default", {peer("old-bob-heron", "127.0.0.2", 5288), peer("new-cal-wren", "127.0.0.3", 6000),
                    peer("here-dan-finch", "127.0.0.1", 7000)});
  for (auto hp : {std::pair<std::string, uint16_t>{"127.0.0.2", 5288}, {"127.0.0.3", 6000}, {"127.0.0.1", 7000}})
    answers[hp] = RoundCounts{0, 1};
  std::vector<std::string> polled, updates;
  SyncSeams seams;
  auto answer = [](std::string version, std::string platform, uint16_t port) {
    binaries::PolledPeer a;
    a.manifest.version = std::move(version);
    a.manifest.platform = std::move(platform);
    a.port = port;
    return a;
  };
  seams.poll_peer_versions = [&](std::string host, uint16_t port,
                                 tls::PeerPin pin) -> rt::Task<std::optional<binaries::PolledPeer>> {
    {
      std::lock_guard lock(mu);
      polled.push_back(host + ":" + std::to_string(port));
      EXPECT_EQ(pin.fingerprint, testing::peer_node().fingerprint());
    }
    if (host == "127.0.0.2") co_return answer("0.12.9", " linux-x64 ", 5288);
    co_return answer("v0.14.0", "linux-x64", 6001);
  };
  seams.has_local_binary = [](const std::string& platform) { return platform == " linux-x64 "; };
  seams.start_self_update = [&](const std::string& peer_id) {
    std::lock_guard lock(mu);
    updates.push_back(peer_id);
  };
  set_sync_seams(seams);
  auto loop = start();
  ASSERT_TRUE(wait_cycles(3));
  EXPECT_EQ(old.revocations(), std::vector<std::string>{"__control__:update"});
  EXPECT_TRUE(old.http().empty()) << "purged over gRPC: no HTTP request";
  EXPECT_EQ(stored("new-cal-wren").port, 6001);
  EXPECT_EQ(stored("new-cal-wren").version, "v0.14.0");
  EXPECT_EQ(stored("old-bob-heron").version, "0.12.9");
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(polled.begin(), polled.end(), "127.0.0.1:7000"), 0);
  // Our own update toward the newer peer starts once, not every cycle: a
  // run that could not install would fetch the build again each time. It
  // names the peer by its id: the run calls it with its pin.
  EXPECT_EQ(updates, std::vector<std::string>{"new-cal-wren"});
}

}  // namespace
}  // namespace qf::sync
