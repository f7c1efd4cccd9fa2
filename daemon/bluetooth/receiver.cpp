/*
 * Carries clips received over RFCOMM onward, after they have been stored. The responder's path
 * takes a finished batch, delivers its newest clip and relays the batch to peers; the initiator's
 * path first dials the devices to obtain one. Both choose the newest clip and pass it through the
 * same intake and delivery step, so one batch changes the desktop at most once. Dialling blocks,
 * so it runs on a thread of its own and hands its result back through a channel.
 */
#include "daemon/bluetooth/receiver.hpp"

#include <unistd.h>

#include <memory>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "daemon/bluetooth/device_probe.hpp"
#include "daemon/bluetooth/rfcomm_socket.hpp"
#include "daemon/bluetooth/rfcomm_stream.hpp"

namespace qf::bluetooth {

namespace {

// The dialler's one result, crossing from its thread to the waiting task.
// (The channel wants a default-constructible payload.)
using ResultChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<RfcommSyncResult>)>;

}  // namespace

// The pointer leads into `clips`, which must stay alive and unchanged while it is used. With
// timestamps 100, 300, 300 the third clip is returned.
const StoredBleClip* newest_received_clip(const std::vector<StoredBleClip>& clips) {
  const StoredBleClip* newest = nullptr;
  for (const auto& c : clips)
    if (!newest || c.entry.timestamp_ms >= newest->entry.timestamp_ms) newest = &c;
  return newest;
}

// The intake must finish first, because its answer decides whether delivery happens at all. With
// no intake set, the clip counts as kept.
rt::Task<bool> take_in_and_deliver(const StoredBleClip& clip, const BluetoothSeams& seams) {
  if (seams.intake) {
    const std::string origin = "remote";
    const HookDisposition d = co_await seams.intake(clip.entry, clip.mesh, origin);
    if (d == HookDisposition::kSwallow) co_return false;
  }
  if (seams.deliver) co_await rt::run_blocking([&] { seams.deliver(clip.entry, clip.mesh); });
  co_return true;
}

rt::Task<void> deliver_rfcomm_clips(std::vector<StoredBleClip> clips, BluetoothSeams seams) {
  const StoredBleClip* newest = newest_received_clip(clips);
  if (!newest) co_return;
  // Id and mesh together identify the clip, since the same id may occur in the vaults of two
  // meshes.
  const std::string newest_id = newest->entry.clip_id;
  const std::string newest_mesh = newest->mesh;
  const StoredBleClip first = *newest;
  const bool kept = co_await take_in_and_deliver(first, seams);
  if (!seams.relay) co_return;
  for (const auto& c : clips) {
    // A swallowed clip has left the vault; there is nothing to pass on.
    if (!kept && c.entry.clip_id == newest_id && c.mesh == newest_mesh) continue;
    co_await seams.relay(c.entry, c.mesh);
  }
}

RfcommSyncResult sync_clips_over_rfcomm(const std::filesystem::path& config_dir, const std::string& preferred_mesh,
                                        const BluetoothSeams& seams) {
  RfcommSyncResult total;
  if (!seams.sockets.dial) return total;
  for (const auto& device : probe_bluetooth_devices(seams)) {
    const auto address = parse_bluetooth_address(device);
    // A device with an unreadable address or a failed dial is skipped, so it does not cost the
    // others their exchange.
    if (!address) continue;
    auto fd = seams.sockets.dial(*address);
    if (!fd) continue;
    // The descriptor from `dial` belongs to this loop and is closed once the exchange returns.
    ImportResult got = rfcomm_exchange(*fd, config_dir, preferred_mesh, RfcommRole::kInitiator);
    ::close(*fd);
    total.count += got.count;
    for (auto& c : got.clips) total.clips.push_back(std::move(c));
  }
  return total;
}

rt::Task<uint64_t> run_bluetooth_receiver(std::string preferred_mesh, BluetoothSeams seams) {
  if (!bluetooth_adapter_present(seams)) co_return 0;
  const std::filesystem::path config_dir = co_await rt::run_blocking([] { return resolve_config_dir(); });
  const bool enabled =
      co_await rt::run_blocking([&] { return load_preferences_or_default(config_dir).enable_ble_transport; });
  if (!enabled) co_return 0;

  // With room for one result, the thread can leave it and end even if nobody is waiting yet.
  // Shared ownership keeps the channel alive for the thread when the waiting task is cancelled.
  auto channel = std::make_shared<ResultChannel>(co_await asio::this_coro::executor, 1);
  try {
    // Everything is captured by value, because the detached thread may outlive this coroutine and
    // its locals.
    std::thread([channel, config_dir, preferred_mesh, seams] {
      std::shared_ptr<RfcommSyncResult> result;
      try {
        result = std::make_shared<RfcommSyncResult>(sync_clips_over_rfcomm(config_dir, preferred_mesh, seams));
      } catch (...) {
        // Ends without a result: the step counts nothing.
      }
      channel->try_send(asio::error_code{}, std::move(result));
    }).detach();
  } catch (const std::system_error&) {
    co_return 0;  // no thread, no exchange this time
  }
  auto [ec, result] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // A null result means the exchange threw, which is reported as nothing received.
  if (ec || !result) co_return 0;

  if (const StoredBleClip* newest = newest_received_clip(result->clips)) {
    const StoredBleClip clip = *newest;
    (void)co_await take_in_and_deliver(clip, seams);
  }
  // Depends on what was stored, not on the newest clip's fate: a batch whose newest clip was
  // swallowed still wakes the loop.
  if (result->count > 0 && seams.wake) seams.wake();
  co_return result->count;
}

rt::Task<uint64_t> run_bluetooth_receiver(std::string preferred_mesh) {
  BluetoothSeams seams = bluetooth_seams();
  co_return co_await run_bluetooth_receiver(std::move(preferred_mesh), std::move(seams));
}

}  // namespace qf::bluetooth
