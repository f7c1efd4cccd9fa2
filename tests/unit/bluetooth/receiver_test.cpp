// The Bluetooth receive step with a fake adapter root and a dialler that
// reaches node B over a socketpair; the responder's delivery with a hook
// that swallows; the device probe against a fake `bluetoothctl`.
#include "daemon/bluetooth/receiver.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/preferences.hpp"
#include "daemon/bluetooth/device_probe.hpp"
#include "daemon/bluetooth/rfcomm_listener.hpp"
#include "daemon/bluetooth/rfcomm_stream.hpp"
#include "unit/bluetooth/rfcomm_fixture.hpp"

namespace qf::bluetooth {
namespace {

using namespace testing;

// Exercises the receive step and its device discovery from both ends of a connection. For the
// receiving side, receive() runs one pass on the runtime: it looks for an adapter, dials the
// listed devices and imports what node B's responder threads send. For the answering side, the
// tests call serve_rfcomm_connection on B while a thread plays the initiator on A. The seams
// record dials, intake, delivery, relaying and wakes in lists that the tests compare afterwards,
// with mu guarding the lists that other threads may touch. The last group replaces the connection
// with a scripted tool and checks which sources are asked for devices, and in what order.
class Receiver : public TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    runtime = std::move(*rt::Runtime::build());
    fs::create_directory(adapters.path / "hci0");
    seams.adapter_root = adapters.path;
    // Reads the member at call time, so a test can change devices after SetUp and the next
    // receive() sees the new list.
    seams.cached_bluez_devices = [this] { return std::optional(devices); };
    // Each dial reaches node B's responder over a fresh socketpair.
    seams.sockets.dial = [this](const BtAddress& addr) -> Result<int> {
      std::lock_guard lock(mu);
      dialled.push_back(addr);
      // The caller gets sp[0]; sp[1] is captured by value and closed by the responder thread once
      // its exchange ends, so each end has one owner.
      int sp[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return Error::from_errno(errno);
      responders.emplace_back([this, fd = sp[1]] {
        (void)rfcomm_exchange(fd, b.path, std::nullopt, RfcommRole::kResponder);
        ::close(fd);
      });
      return sp[0];
    };
    seams.deliver = [this](const vault::StoredClipEntry& e, const std::string& mesh) {
      std::lock_guard lock(mu);
      delivered.push_back(e.clip_id + "@" + mesh);
    };
    seams.relay = [this](vault::StoredClipEntry e, std::string) -> rt::Task<void> {
      std::lock_guard lock(mu);
      relayed.push_back(e.clip_id);
      co_return;
    };
    seams.wake = [this] { ++wakes; };
  }
  void TearDown() override {
    // A joinable thread must be joined before its std::thread is destroyed, or the process
    // terminates. Joining here also ends each responder's use of B's vault before the directory
    // goes.
    for (auto& t : responders) t.join();
  }

  uint64_t receive() { return runtime->block_on(run_bluetooth_receiver("default", seams)); }

  qf::testing::TempDir adapters;
  BluetoothSeams seams;
  std::vector<std::string> devices{"aa:bb:cc:dd:ee:01"};
  std::mutex mu;
  std::vector<BtAddress> dialled;
  std::vector<std::thread> responders;
  std::vector<std::string> delivered, relayed, intake;
  std::atomic<int> wakes{0};
  // Declared last and so destroyed first, before the lists and the mutex that the seams' lambdas
  // reach through this.
  std::unique_ptr<rt::Runtime> runtime;
};

TEST_F(Receiver, DeliversTheNewestClipAndWakesTheLoopOnce) {
  put_clip(b.path, "older", 100, "old");
  put_clip(b.path, "newest", 300, "new");
  put_clip(b.path, "middle", 200, "mid");
  // Keeps every clip it sees, so it only records which clip reaches the hook and with what origin.
  seams.intake = [this](const vault::StoredClipEntry& e, const std::string&, const std::string& origin)
      -> rt::Task<HookDisposition> {
    std::lock_guard lock(mu);
    intake.push_back(e.clip_id + " " + origin);
    co_return HookDisposition::kKeep;
  };
  // All three clips are stored and counted, but only the one with the highest timestamp, 300, goes
  // through intake and delivery.
  EXPECT_EQ(receive(), 3u);
  // The address is held in reverse of its written order: "aa:bb:cc:dd:ee:01" becomes 01, ee, dd,
  // cc, bb, aa.
  EXPECT_EQ(dialled, (std::vector<BtAddress>{{0x01, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}}));
  EXPECT_EQ(intake, (std::vector<std::string>{"newest remote"}));
  EXPECT_EQ(delivered, (std::vector<std::string>{"newest@default"}));
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(holds(a(), "older"));

  // Everything already held: nothing counts, nothing is delivered, nobody woken.
  EXPECT_EQ(receive(), 0u);
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(wakes, 1);
}

TEST_F(Receiver, ATombstonedClipCountsNothingAndWakesNothing) {
  // Storing and then deleting the clip leaves A with a tombstone for "gone". B offers the same id,
  // and the import must neither bring it back nor count it.
  put_clip(a(), "gone", 100, "old");
  ASSERT_TRUE(vault::delete_vault_clip(vault_of(a()), "gone").ok());
  put_clip(b.path, "gone", 100, "old");
  EXPECT_EQ(receive(), 0u);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(wakes, 0);
}

TEST_F(Receiver, NoAdapterOrTransportOffRunsNothing) {
  put_clip(b.path, "c", 1, "x");
  // Two separate gates are tested. The adapter directory is put back before the preference is
  // switched off, so the second zero can only come from the preference. The empty dialled list
  // shows that both stop the pass before any connection is made.
  fs::remove(adapters.path / "hci0");
  EXPECT_EQ(receive(), 0u);
  fs::create_directory(adapters.path / "hci0");
  AppPreferences off;
  off.enable_ble_transport = false;
  ASSERT_TRUE(save_preferences_file(off, a() / "config.json").ok());
  EXPECT_EQ(receive(), 0u);
  EXPECT_TRUE(dialled.empty());
  EXPECT_FALSE(holds(a(), "c"));
}

TEST_F(Receiver, TwoDevicesAddUpAndTheLaterOfEqualTimesIsDelivered) {
  // The middle entry does not parse as an address and is skipped without ending the pass, which
  // leaves two dials for three entries. The counts add up as 2 + 0.
  devices = {"AA:BB:CC:DD:EE:01", "not an address", "AA:BB:CC:DD:EE:02"};
  put_clip(b.path, "first", 500, "one");
  put_clip(b.path, "second", 500, "two");  // same time: B sends "second" first (ids descending)
  // B's vault answers both dials; the second finds A already holding both.
  EXPECT_EQ(receive(), 2u);
  EXPECT_EQ(dialled.size(), 2u);
  // With both times at 500 the list order decides. B sends "second" and then "first", so "first"
  // comes last and is the one delivered.
  EXPECT_EQ(delivered, (std::vector<std::string>{"first@default"})) << "the later one in the list";
}

TEST_F(Receiver, ASwallowingHookKeepsTheNewestFromTheDesktopAndThePeers) {
  // B is the responder here: its connection thread runs the intake, which
  // swallows (and so deletes) the newest clip.
  put_clip(a(), "kept", 100, "keep me");
  // Has the higher timestamp, 200 against 100, so this is the clip that is handed to the intake.
  put_clip(a(), "swallowed", 200, "secret");
  seams.intake = [this](const vault::StoredClipEntry& e, const std::string& mesh, const std::string& origin)
      -> rt::Task<HookDisposition> {
    EXPECT_EQ(origin, "remote");
    (void)vault::delete_vault_clips_by_ref(vault_of(b.path, mesh), {e.clip_id});
    std::lock_guard lock(mu);
    intake.push_back(e.clip_id);
    co_return HookDisposition::kSwallow;
  };
  SocketPair sp;
  std::thread initiator([&, fd = sp.fd[0]] {
    (void)rfcomm_exchange(fd, a(), std::string("default"), RfcommRole::kInitiator);
  });
  // take(1) gives up the fixture's hold on the descriptor, so SocketPair does not close it a
  // second time. The initiator needs its own thread because each side waits for the other's
  // frames.
  serve_rfcomm_connection(b.path, sp.take(1), seams);
  initiator.join();
  EXPECT_EQ(intake, (std::vector<std::string>{"swallowed"}));
  // A swallowed newest clip is not replaced by the next newest: nothing is delivered, and "kept"
  // is still stored and relayed.
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(relayed, (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(holds(b.path, "swallowed"));
  EXPECT_TRUE(holds(b.path, "kept"));
}

TEST_F(Receiver, TheResponderDeliversTheNewestAndRelaysTheBatch) {
  put_clip(a(), "one", 100, "1");
  put_clip(a(), "two", 300, "2");
  put_clip(a(), "three", 200, "3");
  SocketPair sp;
  std::thread initiator([&, fd = sp.fd[0]] {
    (void)rfcomm_exchange(fd, a(), std::string("default"), RfcommRole::kInitiator);
  });
  serve_rfcomm_connection(b.path, sp.take(1), seams);
  initiator.join();
  EXPECT_EQ(delivered, (std::vector<std::string>{"two@default"}));
  // A sends its newest clip first, by times 300, 200, 100, and the relay keeps that order.
  // Delivery takes only "two", while relaying covers the whole batch.
  EXPECT_EQ(relayed, (std::vector<std::string>{"two", "three", "one"})) << "in the order received";
}

class DeviceProbe : public BleTest {
 protected:
  // A bluetoothctl that prints `<dir>/<word>.out` and exits with
  // `<dir>/<word>.rc` (0 when missing).
  void SetUp() override {
    BleTest::SetUp();
    // The tool is called as "devices <word>", so $2 in the script is the word that picks the
    // answer files.
    fake_tool(tools.path, "bluetoothctl",
              "d='" + tools.path.string() + "'; [ -f \"$d/$2.out\" ] && cat \"$d/$2.out\"; "
              "[ -f \"$d/$2.rc\" ] && exit $(cat \"$d/$2.rc\"); exit 0");
  }
  void answer(const std::string& word, const std::string& out, int rc = 0) {
    qf::testing::spit(tools.path / (word + ".out"), out);
    qf::testing::spit(tools.path / (word + ".rc"), std::to_string(rc));
  }
  std::string calls() { return qf::testing::slurp(tools.path / "bluetoothctl.log"); }

  qf::testing::TempDir tools;
  BluetoothSeams seams;
};

TEST_F(DeviceProbe, AnEmptyConnectedListDialsNobody) {
  // Connected has no answer file, so the tool prints nothing and exits 0. That counts as a valid
  // empty answer: the bonded phone is not looked up and nothing is dialled.
  answer("Bonded", "Device AA:BB:CC:DD:EE:FF phone\n");
  int dials = 0;
  seams.sockets.dial = [&](const BtAddress&) -> Result<int> {
    ++dials;
    return Error("unreachable");
  };
  const auto result = sync_clips_over_rfcomm(dir.path, "default", seams);
  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(dials, 0);
  EXPECT_EQ(calls(), "devices Connected\n") << "no further query";
}

TEST_F(DeviceProbe, FallsBackThroughTheWordsAndListsEachDeviceOnce) {
  // A non-zero exit, unlike an empty list, makes the probe move on to the other words.
  answer("Connected", "", 1);
  // Bonded and Paired are both asked and their results merged. The lower-case address becomes
  // upper case, so the phone listed under both words appears once. The controller line, the noise
  // and "Device zz" are dropped, while leading blanks, a carriage return or a byte that is not
  // UTF-8 in the name do not cost a device.
  answer("Bonded", "Device aa:bb:cc:dd:ee:ff phone\nController 11:22:33:44:55:66 host\nnoise\n");
  answer("Paired", "  Device AA:BB:CC:DD:EE:FF phone\r\nDevice 01:02:03:04:05:06 \xff watch\nDevice zz\n");
  EXPECT_EQ(probe_bluetooth_devices(seams), (std::vector<std::string>{"AA:BB:CC:DD:EE:FF", "01:02:03:04:05:06"}));
  EXPECT_EQ(calls(), "devices Connected\ndevices Bonded\ndevices Paired\n");
}

TEST_F(DeviceProbe, BlueZFirstThenTheTool) {
  answer("Connected", "Device 0A:0B:0C:0D:0E:0F x\n");
  // The cached list wins when it has a value, and its entry "bad" is filtered out. With no cached
  // value the live list is used, and when that is empty too, the tool is run.
  seams.cached_bluez_devices = [] { return std::optional<std::vector<std::string>>({"bad", "01:02:03:04:05:06"}); };
  EXPECT_EQ(probe_bluetooth_devices(seams), (std::vector<std::string>{"01:02:03:04:05:06"}));
  seams.cached_bluez_devices = [] { return std::optional<std::vector<std::string>>(); };
  seams.list_bluez_devices = [] { return std::vector<std::string>{"01:02:03:04:05:07"}; };
  EXPECT_EQ(probe_bluetooth_devices(seams), (std::vector<std::string>{"01:02:03:04:05:07"}));
  seams.list_bluez_devices = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(probe_bluetooth_devices(seams), (std::vector<std::string>{"0A:0B:0C:0D:0E:0F"}));
  // One logged call for three probes: the first two were answered without starting the tool.
  EXPECT_EQ(calls(), "devices Connected\n");
}

}  // namespace
}  // namespace qf::bluetooth
