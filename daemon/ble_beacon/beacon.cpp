// The LE beacon: the advertisement object, its registration with the first
// powered adapter, and the 15-second cycle.
#include <sys/prctl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/config/preferences.hpp"
#include "daemon/ble_beacon/bluez.hpp"
#include "daemon/sync/wakeup.hpp"

namespace qf::ble {

namespace {

constexpr const char* kAdvertisementIface = "org.bluez.LEAdvertisement1";
constexpr const char* kAdvertisingIface = "org.bluez.LEAdvertisingManager1";
constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);

}  // namespace

struct BeaconSession::Impl {
  std::filesystem::path config_dir;
  std::string node_id;
  uint16_t port = 0;
  BeaconOptions options;

  // Shared with the object, whose getters and Release run on the
  // connection's event loop thread.
  struct Shared {
    std::atomic<bool> released{false};
    std::mutex mu;
    std::vector<uint8_t> service_data;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  std::optional<std::string> registered;
  std::vector<uint8_t> last_published;

  // Declared last: the object goes before the connection, and the loop
  // thread stops (in the connection's destructor) before the shared values.
  std::shared_ptr<dbus::Connection> bus;
  std::unique_ptr<sdbus::IObject> object;

  ~Impl() {
    try {
      object.reset();
    } catch (...) {
    }
  }

  Status advertising_call(const std::string& adapter, const char* method, bool with_options) {
    auto reply = call_bluez(
        *bus, adapter, kAdvertisingIface, method,
        [with_options](sdbus::MethodCall& call) {
          call << sdbus::ObjectPath(std::string(kBeaconPath));
          if (with_options) call << std::map<std::string, sdbus::Variant>{};
        },
        options.call_timeout);
    if (!reply) return std::move(reply).error();
    return {};
  }

  void unregister_from(const std::string& adapter) { (void)advertising_call(adapter, "UnregisterAdvertisement", false); }
};

BeaconSession::BeaconSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BeaconSession::~BeaconSession() = default;

std::unique_ptr<BeaconSession> BeaconSession::open(std::filesystem::path config_dir, std::string node_id,
                                                   uint16_t port, BeaconOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->config_dir = std::move(config_dir);
  impl->node_id = std::move(node_id);
  impl->port = port;
  impl->options = std::move(options);
  const RecordBytes first = encode_status_record(pairing_beacon_status(impl->config_dir, impl->node_id, port));
  impl->shared->service_data.assign(first.begin(), first.end());
  impl->last_published = impl->shared->service_data;
  auto bus = dbus::Connection::open(dbus::BusKind::kSystem, kConnectTimeout);
  if (!bus) return nullptr;  // no system bus: no beacon in this process
  impl->bus = std::move(bus).value();
  try {
    impl->object = sdbus::createObject(impl->bus->raw(), std::string(kBeaconPath));
    auto shared = impl->shared;
    impl->object->registerMethod("Release").onInterface(kAdvertisementIface).implementedAs([shared] {
      shared->released = true;
    });
    impl->object->registerProperty("Type").onInterface(kAdvertisementIface).withGetter([] {
      return std::string("peripheral");
    });
    impl->object->registerProperty("ServiceUUIDs").onInterface(kAdvertisementIface).withGetter([] {
      return std::vector<std::string>{std::string(kServiceUuid)};
    });
    impl->object->registerProperty("ServiceData").onInterface(kAdvertisementIface).withGetter([shared] {
      std::vector<uint8_t> copy;
      {
        std::lock_guard lock(shared->mu);
        copy = shared->service_data;
      }
      return std::map<std::string, sdbus::Variant>{{std::string(kServiceUuid), sdbus::Variant(copy)}};
    });
    impl->object->finishRegistration();
  } catch (...) {
    // The path is taken: no beacon in this process.
    return nullptr;
  }
  return std::unique_ptr<BeaconSession>(new BeaconSession(std::move(impl)));
}

RecordBytes BeaconSession::build_record() const {
  return encode_status_record(pairing_beacon_status(impl_->config_dir, impl_->node_id, impl_->port));
}

Result<std::vector<QfStatusRecord>> BeaconSession::refresh(const RecordBytes& record) {
  Impl& s = *impl_;
  // BlueZ dropped the advertisement by itself: there is nothing to
  // unregister, only to register again.
  if (s.shared->released.exchange(false)) s.registered.reset();

  const std::vector<uint8_t> bytes(record.begin(), record.end());
  if (bytes != s.last_published) {
    {
      std::lock_guard lock(s.shared->mu);
      s.shared->service_data = bytes;
    }
    s.last_published = bytes;
    // BlueZ reads the data when the advertisement is registered.
    if (s.registered) {
      const std::string was = *s.registered;
      s.registered.reset();
      s.unregister_from(was);
    }
  }

  QF_TRY(objects, scan_bluez_devices(*s.bus, s.options.call_timeout));
  BluezScan scan = parse_bluez_device(objects);
  store_bluez_devices(std::move(scan.addresses));

  const std::vector<std::string> adapters = powered_le_adapters(objects);
  if (adapters.empty()) {
    if (s.registered) {
      const std::string was = *s.registered;
      s.registered.reset();
      s.unregister_from(was);
    }
    return std::move(scan.records);
  }
  const std::string& chosen = adapters.front();
  if (s.registered == chosen) return std::move(scan.records);
  if (s.registered) {
    const std::string was = *s.registered;
    s.registered.reset();
    s.unregister_from(was);
  }
  QF_CHECK(s.advertising_call(chosen, "RegisterAdvertisement", true));
  s.registered = chosen;
  return std::move(scan.records);
}

void BeaconSession::cycle() {
  if (!load_preferences_or_default(impl_->config_dir).enable_ble_transport) return;
  auto records = refresh(build_record());
  if (!records || records->empty()) return;
  const auto wake = impl_->options.wake ? impl_->options.wake : std::function<void()>(sync::request_sync_now);
  (void)refresh_peers_from_records(impl_->config_dir, impl_->node_id, *records, wake);
}

std::optional<std::string> BeaconSession::registered_adapter() const { return impl_->registered; }

std::string BeaconSession::unique_name() const { return impl_->bus->unique_name(); }

bool BeaconSession::bus_alive() const { return impl_->bus->alive(); }

void run_ble_beacon(std::filesystem::path config_dir, std::string node_id, uint16_t port) {
  // Whatever BlueZ or the bus do, the daemon does not end with this thread.
  try {
    auto session = BeaconSession::open(std::move(config_dir), std::move(node_id), port, {});
    if (!session) return;
    (void)session->refresh(session->build_record());
    // A lost bus ends the beacon quietly; it is not reconnected.
    while (session->bus_alive()) {
      std::this_thread::sleep_for(kBeaconCycle);
      session->cycle();
    }
  } catch (...) {
  }
}

void start_ble_beacon(const std::filesystem::path& config_dir, const std::string& node_id, uint16_t port) {
  try {
    std::thread([config_dir, node_id, port] {
      // The kernel keeps 15 characters of a thread's name.
      ::prctl(PR_SET_NAME, "quillfern-ble-beacon", 0, 0, 0);
      run_ble_beacon(config_dir, node_id, port);
    }).detach();
  } catch (...) {
    // No thread: no beacon.
  }
}

}  // namespace qf::ble
