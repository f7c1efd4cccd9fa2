#pragma once
// The responder side of RFCOMM: the listener on channel 27 and one thread per
// accepted connection, at most 4 at once.

#include <cstddef>
#include <filesystem>

#include "daemon/bluetooth/seams.hpp"

namespace qf::bluetooth {

inline constexpr size_t kMaxRfcommConnections = 4;

// Registers the serial-port record with `sdptool`, opens the listening
// socket and serves it until it stops listening (closed or shut down). A
// connection beyond the 4 being served is closed at once.
void serve_rfcomm_channel(const std::filesystem::path& config_dir, const BluetoothSeams& seams);

// One exchange as responder on an accepted socket, which it closes; then
// delivery on a private single-threaded runtime. With `enable_ble_transport`
// off the socket is closed unread and unanswered.
void serve_rfcomm_connection(const std::filesystem::path& config_dir, int fd, const BluetoothSeams& seams);

// Connections being served now (tests wait for 0).
size_t rfcomm_connections_active();

}  // namespace qf::bluetooth
