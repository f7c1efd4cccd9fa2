#include "cli/clip_commands/terminal_io.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"

namespace qf {

Status write_stdout(std::string_view bytes) { return write_all_fd(STDOUT_FILENO, bytes); }

void write_stderr(std::string_view text) { (void)write_all_fd(STDERR_FILENO, text); }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool env_set_utf8(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && is_valid_utf8(v);
}

bool has_display_env() { return env_set_utf8("DISPLAY") || env_set_utf8("WAYLAND_DISPLAY"); }

Result<std::string> read_stdin_all(uint64_t cap) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > cap) return Error::from_errno(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_stdin_line() {
  // Byte by byte, so nothing after the line is taken from a shared pipe.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0 || c == '\n') break;
    if (line.size() < 4096) line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace qf
