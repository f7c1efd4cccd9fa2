#pragma once
// The browser's terminal: classic raw mode on standard input, the alternate
// screen on standard error, and their restoration on every way out, the
// termination signals included.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

// Waits up to `timeout_ms` for standard input; an interrupted wait is "not
// readable". A hang-up counts as readable so that the read that follows sees
// the end of input.
Result<bool> poll_stdin_readable(int timeout_ms);
// One byte of standard input: 1 when read, 0 at end of input or when interrupted.
Result<int> read_stdin_byte(uint8_t& byte);

struct TerminalSize {
  size_t rows = 0;
  size_t cols = 0;
};
// The size of standard output's terminal; 0 x 0 when it cannot be read.
TerminalSize stdout_terminal_size();

// Whole write to standard error, retried on interruption.
void write_stderr_all(std::string_view bytes);

// Raw mode and the alternate screen for one browser run. Only one can be
// active in a process.
class TerminalSession {
 public:
  TerminalSession() = default;
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Raw mode first (nothing is changed when that fails), then the alternate
  // screen with the cursor hidden.
  Status enter();
  // Screen first, then the terminal attributes; idempotent.
  void leave();

 private:
  bool active_ = false;
};

}  // namespace qf
