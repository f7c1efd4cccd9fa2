// The beacon and the device scan against the mock BlueZ on a private bus.
// Each BlueZ cycle is driven by hand: no test waits for the 15-second timer.
#include <fmt/format.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/config/pairing_state.hpp"
#include "core/config/peer_registry.hpp"
#include "daemon/ble_beacon/ble_beacon.hpp"
#include "unit/ble_beacon/bus_fixture.hpp"

namespace qf::ble {
namespace {

using namespace std::chrono_literals;
using qf::testing::TempDir;
using testing::PrivateSystemBus;

std::string hex(const RecordBytes& b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

// Another node's record, as its beacon would advertise it.
std::string record_hex(const std::string& node, const std::string& mesh, std::array<uint8_t, 4> ip, uint16_t port) {
  QfStatusRecord r;
  r.mesh_tag = mesh_tag(mesh);
  r.node_tag = node_tag(node);
  r.ipv4 = ip;
  r.port = port;
  return hex(encode_status_record(r));
}

struct BeaconTest : ::testing::Test {
  PrivateSystemBus bus;
  TempDir config;
  int wakes = 0;

  std::unique_ptr<BeaconSession> open() {
    BeaconOptions options;
    options.wake = [this] { ++wakes; };
    auto s = BeaconSession::open(config.path, "node-a", 7301, options);
    EXPECT_TRUE(s) << "no beacon on the private bus";
    return s;
  }
  std::string calls(const std::string& adapter) { return bus.run("calls", adapter); }
  PeerEntry stored(const std::string& id) {
    auto reg = load_peer_registry_for_mesh(config.path, "default");
    return reg.ok() && reg->peers.count(id) ? reg->peers.at(id) : PeerEntry{};
  }
};

TEST_F(BeaconTest, AdvertisementFollowsTheFirstPoweredAdapter) {
  bus.run("adapter", "hc0");  // sorts first, but cannot advertise
  bus.run("adapter", "hci1", "le");
  bus.run("adapter", "hci0", "le");
  auto s = open();
  ASSERT_TRUE(s);
  const RecordBytes record = s->build_record();
  // The relay answers a status request with the same builder's bytes.
  EXPECT_EQ(record, encode_status_record(pairing_beacon_status(config.path, "node-a", 7301)));

  ASSERT_TRUE(s->refresh(record));
  EXPECT_EQ(s->registered_adapter(), "/org/bluez/hci0");
  EXPECT_EQ(calls("hci0"), "RegisterAdvertisement /net/quillfern/beacon\n");
  EXPECT_EQ(calls("hci1"), "");
  EXPECT_EQ(bus.run("service-data"), std::string(kServiceUuid) + " " + hex(record) + "\n");

  // Unchanged record: no further call.
  ASSERT_TRUE(s->refresh(record));
  EXPECT_EQ(calls("hci0"), "RegisterAdvertisement /net/quillfern/beacon\n");

  // BlueZ released it: registered again, nothing unregistered.
  bus.run("release");
  ASSERT_TRUE(s->refresh(record));
  EXPECT_EQ(calls("hci0"), "RegisterAdvertisement /net/quillfern/beacon\nRegisterAdvertisement /net/quillfern/beacon\n");

  // hci0 powered off: moved to hci1 in one cycle.
  bus.run("power", "hci0", "off");
  ASSERT_TRUE(s->refresh(record));
  EXPECT_EQ(s->registered_adapter(), "/org/bluez/hci1");
  EXPECT_EQ(calls("hci0"),
            "RegisterAdvertisement /net/quillfern/beacon\nRegisterAdvertisement /net/quillfern/beacon\n"
            "UnregisterAdvertisement /net/quillfern/beacon\n");
  EXPECT_EQ(calls("hci1"), "RegisterAdvertisement /net/quillfern/beacon\n");

  // A PIN goes live: unregistered and registered again with the new data.
  ASSERT_TRUE(write_pairing_state_at(config / "pairing.json", "123456", "work"));
  const RecordBytes with_pin = s->build_record();
  EXPECT_EQ(with_pin[3], record[3] | 1);
  ASSERT_TRUE(s->refresh(with_pin));
  EXPECT_EQ(calls("hci1"),
            "RegisterAdvertisement /net/quillfern/beacon\nUnregisterAdvertisement /net/quillfern/beacon\n"
            "RegisterAdvertisement /net/quillfern/beacon\n");
  EXPECT_EQ(bus.run("service-data"), std::string(kServiceUuid) + " " + hex(with_pin) + "\n");

  // No powered adapter left: unregistered, nothing chosen.
  bus.run("power", "hci1", "off");
  ASSERT_TRUE(s->refresh(with_pin));
  EXPECT_EQ(s->registered_adapter(), std::nullopt);
  EXPECT_TRUE(calls("hci1").ends_with("UnregisterAdvertisement /net/quillfern/beacon\n"));
  EXPECT_EQ(calls("hc0"), "");
}

TEST_F(BeaconTest, NearbyRecordsMoveKnownPeersAndDevicesAreCached) {
  bus.run("adapter", "hci0", "le");
  PeerRegistry reg;
  for (const char* id : {"laptop-b", "desk-c"}) {
    PeerEntry e;
    e.peer_id = id;
    e.host = "10.0.0." + std::to_string(reg.peers.size() + 8);
    e.port = 5288;
    e.is_trusted = true;
    e.verified_host = e.host;
    reg.peers[id] = e;
  }
  ASSERT_TRUE(save_peer_registry_for_mesh(reg, config.path, "default"));

  const std::string upper_uuid = "0000FDE8-0000-1000-8000-00805F9B34FB";
  bus.run("device", "hci0", "AA:BB:CC:DD:EE:01",
          {"yes", upper_uuid + "=" + record_hex("laptop-b", "default", {10, 77, 0, 5}, 6100),
           "address= aa:bb:cc:dd:ee:ff"});
  // Bytes wrapped in variants under a short key; the same address again.
  bus.run("device", "hci0", "AA:BB:CC:DD:EE:02",
          {"yes", "fde8=av:" + record_hex("desk-c", "Default", {10, 77, 0, 6}, 6200), "address=AA:BB:CC:DD:EE:FF"});
  // Not ours, too short, our own, another mesh, no address: nothing.
  bus.run("device", "hci0", "AA:BB:CC:DD:EE:03",
          {"no", "0000fde9-0000-1000-8000-00805f9b34fb=" + record_hex("laptop-b", "default", {1, 2, 3, 4}, 7000)});
  bus.run("device", "hci0", "AA:BB:CC:DD:EE:04",
          {"no", "fde8=" + record_hex("laptop-b", "default", {1, 2, 3, 4}, 7000).substr(0, 46)});
  bus.run("device", "hci0", "AA:BB:CC:DD:EE:05",
          {"no", "fde8=" + record_hex("node-a", "default", {1, 2, 3, 4}, 7000)});
  bus.run("device", "hci0", "AA:BB:CC:DD:EE:06",
          {"no", "fde8=" + record_hex("desk-c", "work", {1, 2, 3, 4}, 7000)});
  bus.run("device", "hci0", "AA:BB:CC:DD:EE:07",
          {"no", "fde8=" + record_hex("laptop-b", "default", {0, 0, 0, 0}, 7000)});

  auto s = open();
  ASSERT_TRUE(s);
  s->cycle();
  EXPECT_EQ(stored("laptop-b").host, "10.77.0.5");
  EXPECT_EQ(stored("laptop-b").port, 6100);
  EXPECT_EQ(stored("desk-c").host, "10.77.0.6");
  EXPECT_EQ(stored("desk-c").port, 6200);
  EXPECT_EQ(stored("desk-c").verified_host, "10.0.0.9") << "discovery never moves the verified host";
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(load_peer_registry_for_mesh(config.path, "default")->peers.size(), 2u) << "no peer added";
  EXPECT_EQ(fresh_bluez_devices(), std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
  EXPECT_EQ(calls("hci0"), "RegisterAdvertisement /net/quillfern/beacon\n");

  // Nothing new: nothing written, no wake-up.
  s->cycle();
  EXPECT_EQ(wakes, 1);

  // Transport off: the cycle does nothing at all.
  qf::testing::spit(config / "config.json", "{\"enable_ble_transport\": false}");
  bus.run("device", "hci0", "AA:BB:CC:DD:EE:08",
          {"no", "fde8=" + record_hex("laptop-b", "default", {10, 77, 0, 9}, 6100)});
  s->cycle();
  EXPECT_EQ(stored("laptop-b").host, "10.77.0.5");
  EXPECT_EQ(wakes, 1);

  // The blocking list for the RFCOMM probe reads the same devices.
  store_bluez_devices({});
  EXPECT_EQ(list_bluez_devices_blocking(), std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
  EXPECT_EQ(fresh_bluez_devices(), std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
}

TEST(DeviceCache, FreshForLessThanFourSeconds) {
  const auto t = std::chrono::steady_clock::now();
  store_bluez_devices({"AA:BB:CC:DD:EE:FF"}, t);
  EXPECT_EQ(fresh_bluez_devices(t + 3900ms), std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
  EXPECT_EQ(fresh_bluez_devices(t + 4s), std::nullopt);
}

// Without BlueZ, or without a bus at all, nothing fails loudly: the beacon
// does not start or its cycle fails, the list is nothing, the cache stays.
TEST(BeaconWithoutBlueZ, FailsQuietly) {
  const auto t = std::chrono::steady_clock::now();
  TempDir config;
  {
    PrivateSystemBus empty(false);
    store_bluez_devices({"11:22:33:44:55:66"}, t);
    EXPECT_EQ(list_bluez_devices_blocking(), std::nullopt);
    auto s = BeaconSession::open(config.path, "node-a", 7301, {});
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->refresh(s->build_record()));
    EXPECT_EQ(s->registered_adapter(), std::nullopt);
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (config / "no-bus").string()).c_str(), 1);
  EXPECT_FALSE(BeaconSession::open(config.path, "node-a", 7301, {}));
  run_ble_beacon(config.path, "node-a", 7301);  // returns at once
  EXPECT_EQ(list_bluez_devices_blocking(), std::nullopt);
  EXPECT_EQ(fresh_bluez_devices(t), std::vector<std::string>{"11:22:33:44:55:66"});
}

// The system bus killed while the advertisement is registered: the session
// notices, every later cycle fails as a value, and the process goes on (the
// library's own loop thread used to let the error escape and abort).
TEST_F(BeaconTest, LostBusEndsTheSessionQuietly) {
  bus.run("adapter", "hci0", "le");
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->refresh(s->build_record()));
  EXPECT_EQ(s->registered_adapter(), "/org/bluez/hci0");

  bus.kill_bus();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (s->bus_alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(s->bus_alive());
  EXPECT_FALSE(s->refresh(s->build_record()));
  s->cycle();
  s.reset();
}

}  // namespace
}  // namespace qf::ble
