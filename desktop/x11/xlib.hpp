#pragma once
// libX11 for every part of the process that talks to an X server (the
// hotkey listener, the clipboard monitor's XFixes watcher, pointer queries):
// loaded at run time, once, and never unloaded; XInitThreads called before
// any display is opened, since these parts run on threads of their own; and
// one process-wide error handler, because Xlib keeps a single handler for
// the whole process and its default one ends the process on any protocol
// error (a refused key grab among them).

#include <cstdint>

namespace qf::x11 {

// Loads an X library (libX11, libXtst, libXfixes) by soname, or nullptr.
// The library's own symbols and those of what it needs come before the
// program's in its lookups (RTLD_DEEPBIND; none of our libraries defines an
// X or libc symbol, so the answers are the same), and its functions are bound
// when first called: a paste calls a few dozen of libX11's thousand.
void* load_library(const char* soname);

// The handle of libX11.so.6, or nullptr when the library is missing. The
// first call loads it and runs XInitThreads; every user calls this before
// its first Xlib call.
void* library();

// A function of libX11 by name, or nullptr.
template <class F>
F symbol(const char* name);

// Installs the process-wide error handlers (once): protocol errors are
// recorded and the process goes on; the I/O error handler returns too, so a
// display whose own exit handler (XSetIOErrorExitHandler) flags the loss
// does not end the process. A display without one keeps Xlib's default exit.
void install_error_handler();

// The code of the last protocol error since the slot was cleared (0: none),
// clearing it. One slot for the process: clear it right before the requests
// whose outcome you read after XSync.
uint8_t take_last_error();

// The handler itself (exposed for tests): stores the event's error code.
int x_error_handler(void* display, void* error_event);

// One display connection for a short command's X work. Opening a
// connection costs more than all the requests a paste makes on it; while a
// DisplayScope lives, `acquire_display` hands out its connection instead of
// a new one. Long-lived processes (daemon, tray) open none, so a lost X
// server or a changed DISPLAY never outlives one command there. One scope
// at a time: a second one made while the first lives borrows it too.
class DisplayScope {
 public:
  // Opens the display DISPLAY names; without libX11 or a display the scope
  // is inert and every user opens its own connection as before.
  DisplayScope();
  ~DisplayScope();
  DisplayScope(const DisplayScope&) = delete;
  DisplayScope& operator=(const DisplayScope&) = delete;

 private:
  void* display_ = nullptr;
};

// A display for one user: the scope's (not to be closed) or a new one.
struct DisplayHandle {
  void* display = nullptr;
  bool owned = false;
};
DisplayHandle acquire_display();
// Names the scope that lives now (0: none); every scope gets a new number.
// What a user learnt over a scope's connection (the active window of this
// command) can be kept for as long as the number stays.
uint64_t display_scope_serial();
// Closes the handle's display when it was opened for it alone.
void release_display(DisplayHandle& handle);

namespace detail {
void* lookup(const char* name);
}

template <class F>
F symbol(const char* name) {
  return reinterpret_cast<F>(detail::lookup(name));
}

}  // namespace qf::x11
