#pragma once
// The nearby devices the Bluetooth receive step dials: the BlueZ scan's
// (fresh cache, else a scan now), else what `bluetoothctl` lists.

#include <string>
#include <vector>

#include "daemon/bluetooth/seams.hpp"

namespace qf::bluetooth {

// Device addresses that parse, in their order. Blocking: runs on a plain
// thread or the blocking pool.
std::vector<std::string> probe_bluetooth_devices(const BluetoothSeams& seams);

// The addresses of `bluetoothctl devices <word>` output, upper-cased, added
// to `out` unless already there.
void read_bluetoothctl_devices(std::string_view output, std::vector<std::string>& out);

}  // namespace qf::bluetooth
