#pragma once
// What the Bluetooth services reach outside this module, each behind a
// replaceable function: the RFCOMM sockets (no AF_BLUETOOTH in tests), the
// adapter test, the LE beacon and the BlueZ scan (their own module), the clip
// intake (hooks and watchers), desktop delivery, the push
// to the mesh's peers and the sync loop's wake-up. The daemon installs the
// process's set once at start; tests pass their own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "core/hooks/disposition.hpp"

namespace qf::bluetooth {

// A device address as it goes into a socket address: the last text field first.
using BtAddress = std::array<uint8_t, 6>;

inline constexpr uint8_t kRfcommChannel = 27;

struct RfcommSockets {
  // A stream socket bound to channel 27 of every adapter and listening
  // (backlog 4), close-on-exec.
  std::function<Result<int>()> listen;
  // A stream socket connected to a device on channel 27, close-on-exec; the
  // connection attempt is bounded by 2.5 s send and receive time-outs.
  std::function<Result<int>(const BtAddress&)> dial;
};

// The clip intake of a clip that came from another device: hook rules and
// watchers; a swallowed clip is deleted by the intake and must not be shown.
using ClipIntake = std::function<rt::Task<HookDisposition>(const vault::StoredClipEntry& entry,
                                                           const std::string& mesh, const std::string& origin)>;

struct BluetoothSeams {
  // "hci0" below it is the test for an adapter.
  std::filesystem::path adapter_root = "/sys/class/bluetooth";
  RfcommSockets sockets;
  uint16_t relay_port = 5290;
  // Starts the "quillfern-ble-beacon" thread; called by the relay once, only
  // when the Bluetooth transport is on at start. Unset: no beacon.
  std::function<void(const std::filesystem::path& config_dir, const std::string& node_id, uint16_t port)>
      start_beacon;
  // The addresses of the last BlueZ scan when it is less than 4 s old.
  std::function<std::optional<std::vector<std::string>>()> cached_bluez_devices;
  // A BlueZ scan now (blocking). Unset, or nothing found: `bluetoothctl`.
  std::function<std::vector<std::string>()> list_bluez_devices;
  // The clip intake (core/hooks) by default. Unset: every clip is kept.
  ClipIntake intake;
  // Desktop delivery of one received clip (blocking).
  std::function<void(const vault::StoredClipEntry& entry, const std::string& mesh)> deliver;
  // Passes a received clip on to the trusted peers of its mesh.
  std::function<rt::Task<void>(vault::StoredClipEntry entry, std::string mesh)> relay;
  // Starts the mesh sync loop's next cycle now.
  std::function<void()> wake;
};

// Real sockets, the clip intake, server delivery, the push to trusted peers
// and the sync loop's wake-up; no beacon, no BlueZ scan.
BluetoothSeams default_bluetooth_seams();

// The process's set (run_daemon installs it before the services start; a
// process that installs none uses the defaults).
void install_bluetooth_seams(BluetoothSeams seams);
BluetoothSeams bluetooth_seams();

// Whether `<adapter_root>/hci0` can be looked at.
bool bluetooth_adapter_present(const BluetoothSeams& seams);

}  // namespace qf::bluetooth
