#include "daemon/update/self_update.hpp"

#include <atomic>
#include <cstdio>

namespace qf::update {

namespace {
std::atomic<bool> in_progress{false};
std::atomic<uint64_t> accepted{0};
}  // namespace

void spawn_self_update(std::optional<std::string> target, bool force) {
  bool idle = false;
  if (!in_progress.compare_exchange_strong(idle, true)) return;  // a run is under way: dropped
  uint64_t n = accepted.fetch_add(1) + 1;
  // The one trace of a request while no run exists (tests count these lines).
  std::fprintf(stderr, "quillfern: self-update request %llu from '%s'%s (no update run in this build)\n",
               static_cast<unsigned long long>(n), target ? target->c_str() : "", force ? ", forced" : "");
  // No update machinery yet: the run ends at once and frees the flag.
  in_progress.store(false);
}

bool self_update_in_progress() { return in_progress.load(); }

uint64_t self_update_call_count() { return accepted.load(); }

}  // namespace qf::update
