#pragma once
// Where a clip received from the relay goes after it is stored. The mesh
// service's clip intake (hooks, watch event; no desktop delivery) takes this
// place; until then the stand-in only remembers the latest calls.

#include <filesystem>
#include <vector>

#include "daemon/bluetooth/frame.hpp"

namespace qf::bluetooth {

void relayed_clip_intake(const std::filesystem::path& config_dir, const StoredBleClip& clip);

// The stand-in's record: the last 64 clips handed over, oldest first.
std::vector<StoredBleClip> relayed_clip_intake_calls();
void clear_relayed_clip_intake_calls();

}  // namespace qf::bluetooth
