#pragma once
// The Bluetooth relay on UDP 5290: answers status requests with this node's
// 24-byte record and stores the clip frames it is sent, whole or in chunks,
// in the vault of the mesh whose key opens them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "daemon/bluetooth/seams.hpp"

namespace qf::bluetooth {

struct RelayOptions {
  uint16_t udp_port = 5290;
  // Started once, only when the Bluetooth transport is enabled at start (the
  // daemon passes the LE beacon's thread start here).
  std::function<void()> start_beacon;
  // Runs for each clip a frame wrote (origin "remote"); the clip is not
  // delivered to the desktop from here. Unset: nothing runs.
  ClipIntake intake;
};

// Ends at once when `enable_ble_transport` is off at start or neither
// 0.0.0.0 nor 127.0.0.1 can be bound; otherwise runs until cancelled. While
// it runs, the preference decides for each datagram whether it is handled.
asio::awaitable<void> bluetooth_receive_task(std::filesystem::path config_dir, std::string node_id, uint16_t port,
                                             RelayOptions options = {});

}  // namespace qf::bluetooth
