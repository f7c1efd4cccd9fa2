#pragma once
// On which local port the web dashboard answers: the requested port when it
// does, else the one the dashboard launcher wrote to "dashboard.port".

#include <cstdint>
#include <filesystem>

namespace qf {

// Whether 127.0.0.1:port answers "HEAD /ui" with a text that begins "HTTP".
// Bounded: 150 ms to connect, 250 ms to send, 800 ms for the answer.
bool dashboard_responds(uint16_t port);

// The requested port (5288 when below 1024) when the dashboard answers there;
// else the port in `config_dir`/dashboard.port when it is 1024 or more and
// answers; else the requested port, and a "dashboard.port" naming a silent
// port is deleted. Callers pass resolve_config_dir().
uint16_t resolve_dashboard_port(uint16_t requested, const std::filesystem::path& config_dir);

}  // namespace qf
