#pragma once
// The standard streams as the clip commands use them: status lines on
// standard error, what a command produces on standard output, and the
// terminal tests that decide between a person and a pipe.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

// Whole writes, retried on EINTR. A failed write to standard output is the
// command's error (a reader that went away early, a full disk).
Status write_stdout(std::string_view bytes);
// Status lines are best effort: a closed standard error loses them.
void write_stderr(std::string_view text);

bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

// DISPLAY or WAYLAND_DISPLAY set to a valid UTF-8 value (empty included).
bool has_display_env();
// An environment variable that exists with a valid UTF-8 value.
bool env_set_utf8(const char* name);

// All of standard input. More than `cap` bytes fails with EFBIG.
Result<std::string> read_stdin_all(uint64_t cap);
// One line of standard input without its line end; end of input gives an
// empty line. At most 4096 bytes are kept.
Result<std::string> read_stdin_line();

}  // namespace qf
