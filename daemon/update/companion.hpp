#pragma once
// The desktop web engine ("quillfern-desktop") processes of this user.

#include <string_view>

#include "core/base/process_table.hpp"

namespace qf::update {

// The text (an executable link or a first command word, white space, NULs
// and a " (deleted)" marker around it ignored) ends in the engine's name.
bool names_desktop_companion(std::string_view text);
bool is_desktop_companion(const ProcessView& p);

// SIGTERM to each of this user's engine processes, up to 10 checks 25 ms
// apart, then SIGKILL to the survivors; true when any was signalled.
bool terminate_matching_processes();

}  // namespace qf::update
