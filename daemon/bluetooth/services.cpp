/*
 * Starts the RFCOMM listener on a detached thread if an adapter is present, then spawns the relay
 * on the given executor. Neither is joined or awaited, so both work on copies of the
 * configuration.
 */
#include "daemon/bluetooth/services.hpp"

#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "daemon/bluetooth/relay.hpp"
#include "daemon/bluetooth/rfcomm_listener.hpp"

namespace qf::bluetooth {

void start_bluetooth_services(const std::filesystem::path& config_dir, const std::string& node_id, uint16_t port,
                              const asio::any_io_executor& ex, const BluetoothSeams& seams) {
  // Tested once, at start: an adapter plugged in later gets no listener from this call.
  if (bluetooth_adapter_present(seams)) {
    try {
      std::thread([config_dir, seams] { serve_rfcomm_channel(config_dir, seams); }).detach();
    } catch (const std::system_error&) {
      // No listener this run; the relay still starts.
    }
  }
  RelayOptions options;
  options.udp_port = seams.relay_port;
  // Wrapped only when set, so that an unset beacon stays an empty function in the options.
  if (seams.start_beacon)
    options.start_beacon = [start = seams.start_beacon, config_dir, node_id, port] { start(config_dir, node_id, port); };
  options.intake = seams.intake;
  asio::co_spawn(ex, bluetooth_receive_task(config_dir, node_id, port, std::move(options)), asio::detached);
}

}  // namespace qf::bluetooth
