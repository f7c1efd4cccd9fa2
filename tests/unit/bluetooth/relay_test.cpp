// The relay task on UDP 5290, each test in a network namespace of its own
// (loopback, and a veth end holding 10.77.9.1 as the node's LAN address);
// the datagrams come from the independent python peer.
#include "daemon/bluetooth/relay.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/config/preferences.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/references.hpp"
#include "daemon/bluetooth/relay_chunks.hpp"
#include "unit/bluetooth/ble_fixture.hpp"

namespace qf::bluetooth {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::run_peer;

constexpr const char* kNetnsSetup =
    "set -e; ip link set lo up; ip link add v0 type veth peer name v1; ip addr add 10.77.9.1/24 dev v0; "
    "ip link set v0 up; ip link set v1 up; ip route add default dev v0; exec \"$0\" \"$@\"";

// Runs the calling test again in a fresh namespace; true when this process
// is that run.
bool run_in_netns() { return qf::testing::rerun_in_netns("QF_BLE_NETNS", kNetnsSetup); }

std::string chunk_hex(uint16_t index, uint16_t total, std::string_view data) {
  std::string c{'Q', 'B', 'F', 'C', static_cast<char>(index >> 8), static_cast<char>(index & 0xff),
                static_cast<char>(total >> 8), static_cast<char>(total & 0xff)};
  return hex(c + std::string(data));
}

// The pinned wall clock: real time plus what a test adds.
std::atomic<int64_t> g_skew{0};

class RelayTest : public testing::BleTest {
 protected:

  void start(bool expect_listening = true) {
    runtime = std::move(*rt::Runtime::build());
    RelayOptions options;
    options.start_beacon = [this] { ++beacon_starts; };
    options.intake = [this](const vault::StoredClipEntry& e, const std::string& mesh,
                            const std::string& origin) -> rt::Task<HookDisposition> {
      std::lock_guard lock(intake_mu);
      intake_calls.push_back(e.clip_id + "@" + mesh + " " + origin);
      co_return HookDisposition::kKeep;
    };
    asio::co_spawn(runtime->executor(), bluetooth_receive_task(dir.path, "node-a", 7301, options),
                   [this](std::exception_ptr) { ended = true; });
    if (!expect_listening) return;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;)
      if (!status("QBF1").empty()) return;
    FAIL() << "the relay never answered";
  }

  // The answer to one datagram, as hex; empty when none came within 1 s.
  std::string status(std::string_view datagram) {
    return run_peer({"send", "5290", "--reply", hex(datagram)}).out;
  }

  std::string seal_envelope(const std::string& id, std::string_view payload_json = "104,105") {
    return seal_frame(fmt::format(R"({{"clip_id":"{}","origin_peer_id":"phone","mime_type":"text/plain",)"
                                  R"("created_at_ms":1700000000000,"is_pinned":false,"payload":[{}]}})",
                                  id, payload_json));
  }

  bool stored(const std::string& id, std::chrono::milliseconds wait = 10s) {
    for (auto until = std::chrono::steady_clock::now() + wait;; std::this_thread::sleep_for(20ms)) {
      auto c = vault::find_vault_clip(mesh(), id);
      if (c.ok() && *c) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  std::atomic<int> beacon_starts{0};
  std::mutex intake_mu;
  std::vector<std::string> intake_calls;
  std::atomic<bool> ended{false};
  std::unique_ptr<rt::Runtime> runtime;  // last: stopped before what its task touches
};

TEST_F(RelayTest, AnswersStatusRequestsWithTheExactRecord) {
  if (!run_in_netns()) return;
  start();
  const Tag6 node = node_tag("node-a");
  const std::string record = "5146" "0106" "37a8eec1ce19" + hex(std::string(node.begin(), node.end())) +
                             "0a4d0901" "1c85" "00c0";
  EXPECT_EQ(status("QBF1"), record);
  const std::string their_record = testing::unhex(record);
  EXPECT_EQ(status("QBF1" + their_record), record);
  EXPECT_EQ(status(their_record), record);
  EXPECT_EQ(status("QBF1" + their_record.substr(0, 23)), "");
  EXPECT_EQ(status("QBF1" + their_record + "x"), "");

  qf::testing::spit(dir.path / "pairing.json", pairing_state_to_json(PairingState{"123456", "default", now_ms(), 0}));
  EXPECT_EQ(status("QBF1").substr(6, 2), "07") << "a live PIN";
  EXPECT_EQ(beacon_starts, 1);

  // Switched off while running: datagrams are received and ignored.
  AppPreferences off;
  off.enable_ble_transport = false;
  ASSERT_TRUE(save_preferences_file(off, dir.path / "config.json").ok());
  EXPECT_EQ(status("QBF1"), "");
  EXPECT_FALSE(ended);
}

TEST_F(RelayTest, StoresWholeAndChunkedFrames) {
  if (!run_in_netns()) return;
  key();
  start();
  // A frame sealed by the python peer, sent whole.
  const std::string key_file = (vault_dir() / "vault-default.key").string();
  const std::string py_frame = run_peer({"seal", key_file, "default"},
                                        R"({"clip_id":"py-whole","origin_peer_id":"phone","mime_type":"text/plain",)"
                                        R"("created_at_ms":1,"is_pinned":false,"payload":[104,105]})")
                                   .out;
  run_peer({"send", "5290", py_frame});
  EXPECT_TRUE(stored("py-whole"));

  // Three chunks out of order from one socket.
  const std::string frame = seal_envelope("chunked");
  const size_t third = frame.size() / 3;
  run_peer({"send", "5290", chunk_hex(2, 3, frame.substr(2 * third)), chunk_hex(0, 3, frame.substr(0, third)),
            chunk_hex(1, 3, frame.substr(third, third))});
  EXPECT_TRUE(stored("chunked"));

  // Totals 3, 3, 2: the set is dropped; out-of-range chunks are ignored and
  // do not disturb the next set from the same socket.
  const std::string bad = seal_envelope("inconsistent");
  run_peer({"send", "5290", "--from", "40000", chunk_hex(0, 3, bad.substr(0, 10)), chunk_hex(1, 3, bad.substr(10, 10)),
            chunk_hex(1, 2, bad.substr(20)), chunk_hex(2, 2, "x"), chunk_hex(0, 513, "x")});
  const std::string next = seal_envelope("after-bad");
  run_peer({"send", "5290", "--from", "40000", chunk_hex(1, 2, next.substr(40)), chunk_hex(0, 2, next.substr(0, 40))});
  EXPECT_TRUE(stored("after-bad"));
  EXPECT_FALSE(stored("inconsistent", 0ms));

  // A tombstoned id stores nothing and reaches no intake.
  put("default", "gone", 5, "old");
  ASSERT_TRUE(vault::delete_vault_clip(mesh(), "gone").ok());
  run_peer({"send", "5290", hex(seal_envelope("gone")), hex(seal_envelope("last"))});
  EXPECT_TRUE(stored("last"));
  EXPECT_FALSE(stored("gone", 0ms));

  // The intake runs on the relay's task after the clip is in the vault.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    std::lock_guard lock(intake_mu);
    if (intake_calls.size() >= 4) break;
  }
  std::lock_guard lock(intake_mu);
  EXPECT_EQ(intake_calls, (std::vector<std::string>{"py-whole@default remote", "chunked@default remote",
                                                    "after-bad@default remote", "last@default remote"}));
}

TEST_F(RelayTest, AStaleSetNoLongerSwallowsTheNextFrame) {
  if (!run_in_netns()) return;
  ScopedTestClock clock([] { return std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch()).count() + g_skew.load(); });
  start();
  const std::string lost = seal_envelope("lost");
  run_peer({"send", "5290", "--from", "40001", chunk_hex(0, 2, lost.substr(0, 30))});
  // The relay takes datagrams one at a time in arrival order: once a later
  // status request is answered, the chunk above is in its set, timed before
  // the clock moves on.
  ASSERT_FALSE(status("QBF1").empty());
  g_skew += kChunkSetExpiryMs;
  const std::string next = seal_envelope("next");
  run_peer({"send", "5290", "--from", "40001", chunk_hex(0, 2, next.substr(0, 30)), chunk_hex(1, 2, next.substr(30))});
  EXPECT_TRUE(stored("next"));
  EXPECT_FALSE(stored("lost", 0ms));
}

TEST_F(RelayTest, OffAtStartMeansNoSocketAndNoBeacon) {
  if (!run_in_netns()) return;
  AppPreferences off;
  off.enable_ble_transport = false;
  ASSERT_TRUE(save_preferences_file(off, dir.path / "config.json").ok());
  start(/*expect_listening=*/false);
  for (auto until = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
  EXPECT_EQ(beacon_starts, 0);
  EXPECT_EQ(status("QBF1"), "");
}

}  // namespace
}  // namespace qf::bluetooth
