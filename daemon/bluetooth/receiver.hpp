#pragma once
// Clips exchanged over RFCOMM go on from here: the newest of a batch through
// the clip intake to the desktop, the batch to the mesh's peers (responder),
// and the Bluetooth receive step that dials the nearby devices (initiator).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "daemon/bluetooth/frame.hpp"
#include "daemon/bluetooth/seams.hpp"

namespace qf::bluetooth {

struct RfcommSyncResult {
  uint64_t count = 0;  // frames whose clip was written
  std::vector<StoredBleClip> clips;
};

// The clip with the largest timestamp, the later one on ties; nullptr for none.
const StoredBleClip* newest_received_clip(const std::vector<StoredBleClip>& clips);

// The clip intake with origin "remote", then desktop delivery unless the
// intake swallowed the clip (it is gone from the vault then). True when kept.
// Both arguments must outlive the task (await it at once).
rt::Task<bool> take_in_and_deliver(const StoredBleClip& clip, const BluetoothSeams& seams);

// What the RFCOMM responder received: the newest through the intake to the
// desktop, then every clip still held to the trusted peers of its mesh, one
// after the other.
rt::Task<void> deliver_rfcomm_clips(std::vector<StoredBleClip> clips, BluetoothSeams seams);

// Dials every probed device on channel 27 in turn and exchanges batches as
// initiator; blocking, for a plain thread.
RfcommSyncResult sync_clips_over_rfcomm(const std::filesystem::path& config_dir, const std::string& preferred_mesh,
                                        const BluetoothSeams& seams);

// One pass of clip exchange with the nearby devices. Returns 0 at once
// without an adapter (`<adapter_root>/hci0`) or with `enable_ble_transport`
// off; otherwise runs the dialler on a plain thread, takes the newest clip
// received through the intake to the desktop and, when any clip was stored,
// wakes the sync loop once. The number of frames whose clip was stored.
// Cancelling the wait leaves the thread to end by itself (its sockets have
// 10 s time-outs).
rt::Task<uint64_t> run_bluetooth_receiver(std::string preferred_mesh, BluetoothSeams seams);
// With the process's seams (`install_bluetooth_seams`).
rt::Task<uint64_t> run_bluetooth_receiver(std::string preferred_mesh);

}  // namespace qf::bluetooth
