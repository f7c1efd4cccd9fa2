#pragma once
// The Bluetooth RFCOMM service of the daemon. Stand-in until the Bluetooth
// transports exist: it starts nothing.

#include <cstdint>
#include <filesystem>
#include <string>

namespace qf::bluetooth {

// Returns at once; starts no thread yet.
void start_bluetooth_service_thread(const std::filesystem::path& config_dir, const std::string& node_id, uint16_t port);

}  // namespace qf::bluetooth
