#pragma once
// The Bluetooth services of the daemon: the RFCOMM listener when the machine
// has an adapter, and in every case the relay on UDP 5290 (which starts the
// LE beacon when the Bluetooth transport is on).

#include <cstdint>
#include <filesystem>
#include <string>

#include <asio/any_io_executor.hpp>

#include "daemon/bluetooth/seams.hpp"

namespace qf::bluetooth {

// Called once by run_daemon while it starts its background tasks; returns
// at once. The relay runs as a task on `ex`, the listener on a plain thread.
void start_bluetooth_services(const std::filesystem::path& config_dir, const std::string& node_id, uint16_t port,
                              const asio::any_io_executor& ex, const BluetoothSeams& seams);

}  // namespace qf::bluetooth
