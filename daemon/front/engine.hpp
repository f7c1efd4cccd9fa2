#pragma once
// The desktop web engine ("quillfern-desktop") behind the front end: its port
// in dashboard.port, connecting to it, and starting it when nothing answers
// (at most one start every 4 s for the whole process).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/runtime/runtime.hpp"

namespace qf::front {

// 5287, or 5286 for a daemon that itself runs on 5287.
uint16_t fallback_engine_port(uint16_t own_port);

// The port in dashboard.port when it is at least 1024 and not the daemon's own.
std::optional<uint16_t> read_dashboard_port(uint16_t own_port);
// The same rule on a text (seam for tests).
std::optional<uint16_t> parse_dashboard_port(std::string_view text, uint16_t own_port);

// A connection to the engine on 127.0.0.1, starting it when needed; nothing
// after about 2.5 s (at most 6.6 s) when none comes up, and nothing at once
// when none answers and no engine program is installed.
rt::Task<std::optional<asio::ip::tcp::socket>> launch_desktop_dashboard(uint16_t own_port);

// Once at a default-port daemon's start: an engine that reports another
// version is ended, then one of this version is made reachable.
rt::Task<void> run_dashboard_startup(uint16_t own_port);

}  // namespace qf::front
