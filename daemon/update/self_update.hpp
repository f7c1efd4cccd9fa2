#pragma once
// Starting a self-update run. Until the update machinery exists this is a
// stand-in: it takes and releases the process-wide in-progress flag, runs
// nothing, and counts the requests it accepted.

#include <cstdint>
#include <optional>
#include <string>

namespace qf::update {

// target: the peer that prompted the run ("host" or "host:port"), if any;
// force: install even a build of the same version. Returns at once.
void spawn_self_update(std::optional<std::string> target, bool force);

// True while a run holds the flag.
bool self_update_in_progress();

// Requests accepted since the process started.
uint64_t self_update_call_count();

}  // namespace qf::update
