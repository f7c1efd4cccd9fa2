/*
 * Serves the relay's UDP socket in a single loop that finishes one datagram before receiving the
 * next. Each datagram is classified, then answered with a status record, imported as a whole
 * frame, or added to its sender's chunk set, which yields a frame once complete. Both kinds of
 * frame end in the same import and intake steps. File and vault work goes through `run_blocking`
 * to keep it off the executor, and the chunk sets belong to this one task, so they need no lock.
 */
#include "daemon/bluetooth/relay.hpp"

#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/pairing_state.hpp"
#include "core/config/preferences.hpp"
#include "core/runtime/runtime.hpp"
#include "daemon/bluetooth/frame.hpp"
#include "daemon/bluetooth/relay_chunks.hpp"

namespace qf::bluetooth {

namespace fs = std::filesystem;
using asio::ip::udp;

namespace {

// Tries all interfaces first and then loopback only, with a new socket for each attempt. A failure
// to open ends the search at once, since only the address differs between attempts.
std::optional<udp::socket> bind_relay(const asio::any_io_executor& ex, uint16_t port) {
  for (auto addr : {asio::ip::address_v4::any(), asio::ip::address_v4::loopback()}) {
    udp::socket sock(ex);
    std::error_code ec;
    sock.open(udp::v4(), ec);
    if (ec) return std::nullopt;
    // Keeps a program started by the daemon from inheriting the socket and holding the port.
    set_close_on_exec(sock.native_handle());
    sock.bind({addr, port}, ec);
    if (!ec) return sock;
  }
  return std::nullopt;
}

bool transport_enabled(const fs::path& config_dir) {
  return load_preferences_or_default(config_dir).enable_ble_transport;
}

// Opens a frame under one of this node's meshes; the clip when one was
// written. Frames nobody can open vanish without a trace.
std::optional<StoredBleClip> import_frame(const fs::path& config_dir, std::string_view frame) {
  // The active mesh is read for each frame, so a switch of mesh takes effect with the next one.
  return import_relayed_ble_frame(read_active_mesh_name(config_dir), config_dir, config_dir / "vault", frame);
}

// The intake of a stored clip, without desktop delivery.
asio::awaitable<void> take_in(const RelayOptions& options, const std::optional<StoredBleClip>& stored) {
  // Without a stored clip there is nothing to take in: the frame did not open, or its clip was
  // refused or already held.
  if (!stored || !options.intake) co_return;
  const std::string origin = "remote";
  (void)co_await options.intake(stored->entry, stored->mesh, origin);
}

}  // namespace

asio::awaitable<void> bluetooth_receive_task(fs::path config_dir, std::string node_id, uint16_t port,
                                             RelayOptions options) {
  const bool enabled = co_await rt::run_blocking([&] { return transport_enabled(config_dir); });
  if (!enabled) co_return;
  // Runs before the socket is bound, so the beacon is started even when the bind then fails and
  // the task ends.
  if (options.start_beacon) options.start_beacon();
  auto ex = co_await asio::this_coro::executor;
  auto bound = bind_relay(ex, options.udp_port);
  if (!bound) co_return;
  udp::socket& sock = *bound;

  ChunkSets sets;
  // Reused for every datagram; the classified body is a view into it and is valid only until the
  // next receive.
  std::vector<char> buf(kRelayReceiveBytes);
  for (;;) {
    udp::endpoint sender;
    std::error_code ec;
    const size_t n =
        co_await sock.async_receive_from(asio::buffer(buf), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Dropped, but never in a tight loop.
      co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (n == 0) continue;
    // Turning the preference off drops datagrams but keeps the socket, so turning it on again
    // needs no restart of this task.
    if (!co_await rt::run_blocking([&] { return transport_enabled(config_dir); })) continue;
    const RelayDatagram d = classify_relay_datagram(std::string_view(buf.data(), n));
    switch (d.kind) {
      case RelayKind::kIgnore: break;
      case RelayKind::kStatusRequest: {
        const auto record = co_await rt::run_blocking(
            [&] { return encode_status_record(pairing_beacon_status(config_dir, node_id, port)); });
        // The error code keeps a failed reply from throwing and ending the loop; the reply is not
        // repeated.
        co_await sock.async_send_to(asio::buffer(record), sender, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      case RelayKind::kFrame: {
        const std::string frame(d.body);
        // Through a captured optional: a record returned by run_blocking
        // trips GCC 12.
        std::optional<StoredBleClip> stored;
        co_await rt::run_blocking([&] { stored = import_frame(config_dir, frame); });
        co_await take_in(options, stored);
        break;
      }
      case RelayKind::kChunk: {
        // The port is part of the key, so two senders on one host, say on ports 40000 and 40001,
        // do not mix their chunks.
        const std::string key = sender.address().to_string() + "|" + std::to_string(sender.port());
        auto joined = sets.add(key, d.body, now_ms());
        // Empty means the set still lacks chunks; an error means it was full but did not fit
        // together, and it is dropped without a reply.
        if (joined && joined->ok()) {
          const std::string frame = std::move(**joined);
          std::optional<StoredBleClip> stored;
          co_await rt::run_blocking([&] { stored = import_frame(config_dir, frame); });
          co_await take_in(options, stored);
        }
        break;
      }
    }
  }
}

}  // namespace qf::bluetooth
