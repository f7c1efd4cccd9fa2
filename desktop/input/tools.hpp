#pragma once
// The external typing tools, fed the text on their standard input:
// `wtype -` on Wayland, `xdotool type --clearmodifiers --delay 12 --file -`
// on X11. Each run is bounded (5 s plus 20 ms per character) and reaped.

#include <chrono>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/process.hpp"

namespace qf::input {

Status type_text_wtype(std::string_view text);
Status type_text_xdotool(std::string_view text);

// The limit of a typing tool's run for a text of `chars` characters.
std::chrono::milliseconds typing_tool_limit(size_t chars);

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_exit(const ProcessResult& r);

}  // namespace qf::input
