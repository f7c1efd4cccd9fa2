/*
 * Builds the default set of functions through which Bluetooth code reaches sockets, hooks,
 * delivery and sync, and holds the set installed for the process. A mutex guards the installed
 * set, and callers get their own copy, so a later install does not change a set already handed
 * out.
 */
#include "daemon/bluetooth/seams.hpp"

#include <sys/stat.h>

#include <mutex>

#include "core/hooks/intake.hpp"
#include "daemon/bluetooth/rfcomm_socket.hpp"
#include "daemon/server/delivery.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/wakeup.hpp"

namespace qf::bluetooth {

namespace {

std::mutex g_mu;
std::optional<BluetoothSeams> g_installed;

}  // namespace

BluetoothSeams default_bluetooth_seams() {
  BluetoothSeams s;
  s.sockets = system_rfcomm_sockets();
  // The same intake in the daemon and in a command's brief pull.
  s.intake = [](const vault::StoredClipEntry& entry, const std::string& mesh,
                const std::string& origin) -> rt::Task<HookDisposition> {
    // The parameters are references, so the caller must keep the entry and both strings alive
    // until the task ends.
    auto intake = apply_clip_hooks(entry, mesh, origin, std::nullopt);
    co_return co_await std::move(intake);
  };
  // No node id here: delivery then takes this node's own from config.json.
  s.deliver = [](const vault::StoredClipEntry& entry, const std::string& mesh) {
    server::deliver_received_clip(entry, mesh, "");
  };
  // Taken by value, so the coroutine owns both across its suspensions.
  s.relay = [](vault::StoredClipEntry entry, std::string mesh) -> rt::Task<void> {
    co_await sync::push_clip_to_trusted_peers(std::move(entry), std::move(mesh));
  };
  s.wake = [] { sync::request_sync_now(); };
  return s;
}

void install_bluetooth_seams(BluetoothSeams seams) {
  std::lock_guard lock(g_mu);
  g_installed = std::move(seams);
}

BluetoothSeams bluetooth_seams() {
  std::lock_guard lock(g_mu);
  // Without an installed set the defaults are built anew on each call and not stored.
  return g_installed ? *g_installed : default_bluetooth_seams();
}

bool bluetooth_adapter_present(const BluetoothSeams& seams) {
  struct stat st {};
  // Any stat failure counts as no adapter, a denied permission included.
  return ::stat((seams.adapter_root / "hci0").c_str(), &st) == 0;
}

}  // namespace qf::bluetooth
