/*
 * Puts the terminal into raw mode and the alternate screen, and brings it back on a normal exit,
 * on destruction or on a termination signal. TerminalSession and the signal handler share the
 * saved attributes and an active flag in globals, which is why a process can hold one session at a
 * time. The free functions wrap polling, reading, sizing and writing for the browser loop.
 */
#include "cli/interactive_history/terminal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qf {

namespace {

// Switches to the alternate screen, clears it, homes the cursor and hides it; kLeaveScreen shows
// the cursor again before switching back.
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l";
constexpr char kLeaveScreen[] = "\x1b[?25h\x1b[?1049l";

constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Shared with the signal handler, which may run on any thread.
struct termios g_saved_attrs;
volatile sig_atomic_t g_session_active = 0;
struct sigaction g_old_actions[sizeof(kRestoreSignals) / sizeof(int)];

// Clearing the flag first keeps a second signal from restoring again. The raised signal is blocked
// while this handler runs, so the process dies of it once the handler returns.
void restore_from_signal(int sig) {
  if (g_session_active) {
    g_session_active = 0;
    // Only async-signal-safe calls here.
    ssize_t ignored = ::write(STDERR_FILENO, kLeaveScreen, sizeof(kLeaveScreen) - 1);
    (void)ignored;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_attrs);
  }
  // Die of the signal as we would have without the browser.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_signal_restorers() {
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = restore_from_signal;
    // The previous actions are kept so that remove_signal_restorers can put back whatever was
    // installed before.
    sigemptyset(&sa.sa_mask);
    ::sigaction(kRestoreSignals[i], &sa, &g_old_actions[i]);
  }
}

void remove_signal_restorers() {
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &g_old_actions[i], nullptr);
}

}  // namespace

Result<bool> poll_stdin_readable(int timeout_ms) {
  struct pollfd p{STDIN_FILENO, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) {
    if (errno == EINTR) return false;
    return Error::last_os_error();
  }
  if (r == 0) return false;
  // Reported as an error because a closed descriptor makes poll return at once every time.
  if (p.revents & POLLNVAL) return Error("Standard input is not open");
  return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

Result<int> read_stdin_byte(uint8_t& byte) {
  ssize_t n = ::read(STDIN_FILENO, &byte, 1);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return 0;
    return Error::last_os_error();
  }
  // Zero here means end of input, the same value as an interrupted read.
  return static_cast<int>(n);
}

TerminalSize stdout_terminal_size() {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  // On failure the size is 0 x 0, which compute_layout replaces with 24 x 80.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_row, ws.ws_col};
}

void write_stderr_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Other write errors drop the rest silently; there is nowhere left to report them.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

TerminalSession::~TerminalSession() { leave(); }

// Not to be called again while active: the saved attributes would be overwritten with the raw
// ones.
Status TerminalSession::enter() {
  struct termios attrs;
  if (::tcgetattr(STDIN_FILENO, &attrs) != 0) return Error::last_os_error();
  struct termios raw = attrs;
  ::cfmakeraw(&raw);
  // The attributes are saved and the handlers armed before raw mode starts, so a signal in between
  // finds everything it needs to restore.
  g_saved_attrs = attrs;
  install_signal_restorers();
  g_session_active = 1;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    // The error is taken before the cleanup, whose system calls could change errno.
    Error e = Error::last_os_error();
    g_session_active = 0;
    remove_signal_restorers();
    return e;
  }
  active_ = true;
  write_stderr_all(kEnterScreen);
  return {};
}

void TerminalSession::leave() {
  if (!active_) return;
  active_ = false;
  // The restorers stay armed until we are done: a signal arriving meanwhile
  // restores once more, which is harmless, rather than not at all.
  write_stderr_all(kLeaveScreen);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_attrs);
  g_session_active = 0;
  remove_signal_restorers();
}

}  // namespace qf
