#pragma once
// Internal to the beacon and the scan: BlueZ's managed objects as sdbus-c++
// reads them, and a method call whose answer is awaited while the
// connection's own event loop thread goes on serving our objects.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "core/base/error.hpp"
#include "daemon/ble_beacon/ble_beacon.hpp"

namespace qf::ble {

using PropertyMap = std::map<std::string, sdbus::Variant>;
using InterfaceMap = std::map<std::string, PropertyMap>;
using ManagedObjects = std::map<sdbus::ObjectPath, InterfaceMap>;

// Sent without blocking the event loop (a synchronous call would hold the
// connection while BlueZ, before answering RegisterAdvertisement, reads our
// properties); the calling thread waits for the answer, at most `timeout`
// and a little. The connection's event loop must be running.
Result<sdbus::MethodReply> call_and_wait(sdbus::IConnection& bus, const std::string& path,
                                         const std::string& interface, const std::string& method,
                                         const std::function<void(sdbus::MethodCall&)>& args,
                                         std::chrono::milliseconds timeout);

// GetManagedObjects of org.bluez at "/".
Result<ManagedObjects> scan_bluez_devices(sdbus::IConnection& bus, std::chrono::milliseconds timeout);

// Connected addresses and status records; what does not fit is skipped.
BluezScan parse_bluez_device(const ManagedObjects& objects);

// Objects with LEAdvertisingManager1 and Adapter1 whose Powered is true, in
// ascending byte order.
std::vector<std::string> powered_le_adapters(const ManagedObjects& objects);

}  // namespace qf::ble
