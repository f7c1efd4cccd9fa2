#pragma once
// Internal to the beacon and the scan: BlueZ's managed objects as sdbus-c++
// reads them. Calls go through desktop/dbus, whose connection's own loop
// thread goes on serving our objects while a call waits for BlueZ.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "core/base/error.hpp"
#include "daemon/ble_beacon/ble_beacon.hpp"
#include "desktop/dbus/connection.hpp"

namespace qf::ble {

using PropertyMap = std::map<std::string, sdbus::Variant>;
using InterfaceMap = std::map<std::string, PropertyMap>;
using ManagedObjects = std::map<sdbus::ObjectPath, InterfaceMap>;

// A call to org.bluez at `path`, awaited at most `timeout`.
Result<sdbus::MethodReply> call_bluez(dbus::Connection& bus, const std::string& path, const std::string& interface,
                                      const std::string& method,
                                      const std::function<void(sdbus::MethodCall&)>& args,
                                      std::chrono::milliseconds timeout);

// GetManagedObjects of org.bluez at "/".
Result<ManagedObjects> scan_bluez_devices(dbus::Connection& bus, std::chrono::milliseconds timeout);

// Connected addresses and status records; what does not fit is skipped.
BluezScan parse_bluez_device(const ManagedObjects& objects);

// Objects with LEAdvertisingManager1 and Adapter1 whose Powered is true, in
// ascending byte order.
std::vector<std::string> powered_le_adapters(const ManagedObjects& objects);

}  // namespace qf::ble
