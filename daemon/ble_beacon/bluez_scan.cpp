// BlueZ's view of nearby devices: one GetManagedObjects, read into connected
// addresses and status records, and the process-wide cache of the last list.
#include <algorithm>
#include <mutex>

#include "core/base/text.hpp"
#include "daemon/ble_beacon/bluez.hpp"

namespace qf::ble {

namespace {

constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kAdvertisingIface = "org.bluez.LEAdvertisingManager1";
constexpr auto kScanTimeout = std::chrono::milliseconds(10000);
constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);

// Time and list share one optional, so a reader under mu can't pair a list with another scan's
// time. It stays empty until the first store.
struct DeviceCache {
  std::mutex mu;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<std::string>>> entry;
};

// The function-local static is built on first use, and the language makes that construction safe
// when two threads arrive together.
DeviceCache& device_cache() {
  static DeviceCache cache;
  return cache;
}

// The pointer leads into props and is good only while that map lives unchanged; null means the
// name is absent.
const sdbus::Variant* property(const PropertyMap& props, const char* name) {
  auto it = props.find(name);
  return it == props.end() ? nullptr : &it->second;
}

// A missing property or one of another type counts as false. The type is tested first because
// get<bool> throws on a mismatch.
bool is_true(const sdbus::Variant* v) { return v && v->containsValueOfType<bool>() && v->get<bool>(); }

// "ay", or "av" of bytes: BlueZ front ends differ in how they wrap it.
std::optional<std::string> byte_array(const sdbus::Variant& v) {
  if (v.containsValueOfType<std::vector<uint8_t>>()) {
    const auto bytes = v.get<std::vector<uint8_t>>();
    return std::string(bytes.begin(), bytes.end());
  }
  if (v.containsValueOfType<std::vector<sdbus::Variant>>()) {
    std::string out;
    for (const sdbus::Variant& b : v.get<std::vector<sdbus::Variant>>()) {
      // One element that is not a byte discards the whole value, so a shortened record never
      // reaches the decoder.
      if (!b.containsValueOfType<uint8_t>()) return std::nullopt;
      out.push_back(static_cast<char>(b.get<uint8_t>()));
    }
    return out;
  }
  return std::nullopt;
}

// Accepts the full UUID or the short form in either case: "FDE8" matches through the prefix. The
// full form starts with "0000", so the prefix test alone would miss it.
bool is_our_service(std::string_view key) {
  const std::string k = ascii_lower(key);
  return k == kServiceUuid || (k.size() >= 4 && k.starts_with("fde8"));
}

// The first entry that decodes wins. An entry of ours with unusable bytes is passed over, and
// later entries still get their turn.
std::optional<QfStatusRecord> record_of(const PropertyMap& device) {
  const sdbus::Variant* data = property(device, "ServiceData");
  if (!data || !data->containsValueOfType<std::map<std::string, sdbus::Variant>>()) return std::nullopt;
  for (const auto& [key, value] : data->get<std::map<std::string, sdbus::Variant>>()) {
    if (!is_our_service(key)) continue;
    auto bytes = byte_array(value);
    if (!bytes) continue;
    if (auto rec = decode_status_record(*bytes)) return rec;
  }
  return std::nullopt;
}

}  // namespace

Result<sdbus::MethodReply> call_bluez(dbus::Connection& bus, const std::string& path, const std::string& interface,
                                      const std::string& method,
                                      const std::function<void(sdbus::MethodCall&)>& args,
                                      std::chrono::milliseconds timeout) {
  return bus.call({"org.bluez", path, interface}, method, args, timeout);
}

Result<ManagedObjects> scan_bluez_devices(dbus::Connection& bus, std::chrono::milliseconds timeout) {
  QF_TRY(reply, call_bluez(bus, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, timeout));
  try {
    ManagedObjects objects;
    // Extraction throws when the reply has another signature. Turning that into an error value
    // lets refresh() pass it on like a failed call.
    reply >> objects;
    return objects;
  } catch (const sdbus::Error& e) {
    return Error("Unexpected GetManagedObjects reply", Error(e.getMessage()));
  }
}

BluezScan parse_bluez_device(const ManagedObjects& objects) {
  BluezScan out;
  for (const auto& [path, interfaces] : objects) {
    auto dev = interfaces.find(kDeviceIface);
    if (dev == interfaces.end() || dev->second.empty()) continue;
    const PropertyMap& props = dev->second;
    const sdbus::Variant* address = property(props, "Address");
    if (is_true(property(props, "Connected")) && address && address->containsValueOfType<std::string>()) {
      std::string a = ascii_upper(trim(address->get<std::string>()));
      // With two adapters BlueZ can hold the same device under two paths, so one address may turn
      // up twice.
      if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end())
        out.addresses.push_back(std::move(a));
    }
    // Outside the Connected test on purpose of the data: a node that only advertises still yields
    // its record.
    if (auto rec = record_of(props)) out.records.push_back(*rec);
  }
  std::sort(out.addresses.begin(), out.addresses.end());
  return out;
}

std::vector<std::string> powered_le_adapters(const ManagedObjects& objects) {
  std::vector<std::string> out;
  for (const auto& [path, interfaces] : objects) {
    auto adapter = interfaces.find(kAdapterIface);
    // Both interfaces must sit on the same object, since the path returned is the one advertising
    // calls are sent to.
    if (adapter == interfaces.end() || !interfaces.count(kAdvertisingIface)) continue;
    if (is_true(property(adapter->second, "Powered"))) out.push_back(path);
  }
  // refresh() takes the front element, so a fixed order keeps the advertisement from hopping
  // between adapters. The order is by bytes: ".../hci10" comes before ".../hci2".
  std::sort(out.begin(), out.end());
  return out;
}

void store_bluez_devices(std::vector<std::string> addresses, std::chrono::steady_clock::time_point at) {
  DeviceCache& cache = device_cache();
  std::lock_guard lock(cache.mu);
  // Replaces time and list together. An empty list is stored too and means that a scan found
  // nobody connected.
  cache.entry.emplace(at, std::move(addresses));
}

std::optional<std::vector<std::string>> fresh_bluez_devices(std::chrono::steady_clock::time_point now) {
  DeviceCache& cache = device_cache();
  std::lock_guard lock(cache.mu);
  // A list stored at 10.0 s is still given out at 13.9 s but no longer at 14.0 s. A fresh empty
  // list comes back as an empty vector, which callers can tell from nullopt.
  if (!cache.entry || now - cache.entry->first >= kDeviceListFresh) return std::nullopt;
  return cache.entry->second;
}

std::optional<std::vector<std::string>> list_bluez_devices_blocking() {
  try {
    auto bus = dbus::Connection::open(dbus::BusKind::kSystem, kConnectTimeout);
    if (!bus) return std::nullopt;
    auto objects = scan_bluez_devices(**bus, kScanTimeout);
    if (!objects) return std::nullopt;
    std::vector<std::string> addresses = parse_bluez_device(*objects).addresses;
    // Stores a copy, since the list is also returned. The failure returns above come first, which
    // leaves the earlier entry in place.
    store_bluez_devices(addresses);
    return addresses;
  } catch (...) {
    // No system bus, or its loop could not be started.
    return std::nullopt;
  }
}

}  // namespace qf::ble
