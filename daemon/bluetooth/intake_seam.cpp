/*
 * Keeps copies of relayed clips in one process-wide queue under a mutex; a push beyond 64 drops
 * the oldest, and readers get a copy, never a reference into the queue.
 */
#include "daemon/bluetooth/intake_seam.hpp"

#include <deque>
#include <mutex>

namespace qf::bluetooth {

namespace {
std::mutex g_mu;
std::deque<StoredBleClip> g_calls;
}  // namespace

void relayed_clip_intake(const std::filesystem::path&, const StoredBleClip& clip) {
  std::lock_guard lk(g_mu);
  g_calls.push_back(clip);
  if (g_calls.size() > 64) g_calls.pop_front();
}

std::vector<StoredBleClip> relayed_clip_intake_calls() {
  std::lock_guard lk(g_mu);
  return {g_calls.begin(), g_calls.end()};
}

void clear_relayed_clip_intake_calls() {
  std::lock_guard lk(g_mu);
  g_calls.clear();
}

}  // namespace qf::bluetooth
