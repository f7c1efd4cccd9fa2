#pragma once
// The LE beacon and BlueZ's view of nearby devices. The beacon serves an
// LE advertisement whose service data is this node's 24-byte status record,
// keeps it registered on the first powered adapter, and moves the LAN
// address of known peers to what their own beacons advertise. The scan
// reads the devices BlueZ already holds (it starts no discovery): connected
// addresses for the RFCOMM client, status records for the beacon. All of it
// talks to BlueZ on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set); a bus
// or BlueZ that cannot be reached ends the beacon or fails the scan quietly.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/config/pairing_state.hpp"

namespace qf::ble {

inline constexpr std::string_view kBeaconPath = "/net/quillfern/beacon";
inline constexpr std::string_view kServiceUuid = "0000fde8-0000-1000-8000-00805f9b34fb";
inline constexpr std::chrono::seconds kBeaconCycle{15};
inline constexpr std::chrono::seconds kDeviceListFresh{4};

// What the relay task calls, once, when the Bluetooth transport is on at its
// start: the beacon thread ("quillfern-ble-beacon", detached) with this
// node's id and service port. Returns at once; when the thread cannot be
// created no beacon runs.
void start_ble_beacon(const std::filesystem::path& config_dir, const std::string& node_id, uint16_t port);

// The thread body: connects, exports the advertisement, registers it, then
// one cycle every 15 s for as long as the process lives. Returns when the
// system bus cannot be reached, is lost, or the object cannot be exported.
void run_ble_beacon(std::filesystem::path config_dir, std::string node_id, uint16_t port);

// ---- the device scan ----

struct BluezScan {
  std::vector<std::string> addresses;  // connected devices, trimmed, upper case, sorted, each once
  std::vector<QfStatusRecord> records;  // at most one per device object
};

// Asks BlueZ once (a private connection): the connected devices' addresses,
// also stored in the device cache. Nothing when the bus or BlueZ cannot be
// asked (the cache is then left alone). Blocks the calling thread.
std::optional<std::vector<std::string>> list_bluez_devices_blocking();

// The process's last device list: stored by every scan, read by the RFCOMM
// device probe while it is fresh (less than 4 s old on the monotonic clock).
void store_bluez_devices(std::vector<std::string> addresses,
                         std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
std::optional<std::vector<std::string>> fresh_bluez_devices(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// ---- the beacon's parts, for run_ble_beacon and tests ----

// Moves `host` and `port` of every known peer that one of `records` names
// (by node tag, in each mesh whose tag the record carries) under the peers
// file's lock. Records of this node, without an address or without a port
// change nothing; no peer is ever added. Calls `wake` once when anything
// moved. The number of entries moved.
size_t refresh_peers_from_records(const std::filesystem::path& config_dir, std::string_view node_id,
                                  const std::vector<QfStatusRecord>& records, const std::function<void()>& wake);

struct BeaconOptions {
  // Raised once by a cycle that moved a peer (the sync loop's wake-up).
  std::function<void()> wake;
  // Each D-Bus call waits at most this long for its answer.
  std::chrono::milliseconds call_timeout{10000};
};

using RecordBytes = std::array<uint8_t, kStatusRecordBytes>;

// One beacon on its own system-bus connection, whose event loop thread
// serves the advertisement (property reads, Release) also while a call of
// ours waits for BlueZ.
class BeaconSession {
 public:
  // Connects and exports the advertisement holding `record`; nothing when
  // either fails. Registers nothing yet.
  static std::unique_ptr<BeaconSession> open(std::filesystem::path config_dir, std::string node_id, uint16_t port,
                                             BeaconOptions options);
  ~BeaconSession();
  BeaconSession(const BeaconSession&) = delete;
  BeaconSession& operator=(const BeaconSession&) = delete;

  // This node's record as it stands now.
  RecordBytes build_record() const;
  // One cycle on BlueZ: publish `record`, scan, keep the advertisement on
  // the first powered LE adapter. The status records the scan found.
  Result<std::vector<QfStatusRecord>> refresh(const RecordBytes& record);
  // The periodic step: nothing while `enable_ble_transport` is off; else
  // refresh with a fresh record and move the peers the records name.
  void cycle();

  std::optional<std::string> registered_adapter() const;
  std::string unique_name() const;
  // False once the system bus went away; the session then only fails.
  bool bus_alive() const;

  struct Impl;

 private:
  explicit BeaconSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::ble
