#pragma once
// The desktop web engine ("quillfern-desktop") processes of this user.

#include <cstdint>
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

// The port in dashboard.port's text (trimmed, an optional "+", digits, at
// most 65535), else 5287.
uint16_t companion_restart_port(std::string_view port_file_text);

// When an engine was running: ends it and starts the installed one with
// "--port <dashboard.port> --no-browser". Never starts one that was not
// running. Every failure is silent.
void restart_desktop_companion();

}  // namespace qf::update
