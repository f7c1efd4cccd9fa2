#pragma once
// The start of every role of the executable: standard descriptors and
// SIGPIPE, allocator limits, the one runtime, and the report of an error
// that reaches the top.

#include <functional>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::rt {

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null (aborts when
// that cannot be opened), then SIGPIPE is ignored. Safe to call twice.
void guard_standard_fds_and_sigpipe();

// At most 2 allocator arenas; trim and mmap thresholds of 64 KiB.
void limit_allocator();

// The process's entry: the two steps above, the runtime, `run_cli` driven to
// completion, the runtime dropped, and the exit status (0, or 1 after the
// "Error:" report on standard error).
int main_entry(std::function<Task<Status>()> run_cli);

// Starts a detached task on the runtime that runs the caller. Nobody waits for
// it; it is dropped when the runtime goes away.
void spawn_cli_task(Task<void> task);

}  // namespace qf::rt
