// Selection-owner change events of the X fixes extension. libX11 and
// libXfixes are loaded at run time, so the program starts on machines
// without them; the few entry points are declared here by hand.

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <thread>

#include "cli/clipboard_monitor/monitor.hpp"
#include "desktop/x11/xlib.hpp"

namespace qf {

namespace {

using Display = void;
using Window = unsigned long;
using Atom = unsigned long;
// XEvent is a union whose largest member is 24 longs.
union XEventBuf {
  int type;
  long pad[24];
};

using XOpenDisplayFn = Display* (*)(const char*);
using XCloseDisplayFn = int (*)(Display*);
using XDefaultRootWindowFn = Window (*)(Display*);
using XInternAtomFn = Atom (*)(Display*, const char*, int);
using XNextEventFn = int (*)(Display*, XEventBuf*);
using XPendingFn = int (*)(Display*);
using XConnectionNumberFn = int (*)(Display*);
using XFixesQueryExtensionFn = int (*)(Display*, int*, int*);
using XIOErrorExitHandlerFn = void (*)(Display*, void*);
using XSetIOErrorExitHandlerFn = void (*)(Display*, XIOErrorExitHandlerFn, void*);
using XFixesQueryVersionFn = int (*)(Display*, int*, int*);
using XFixesSelectSelectionInputFn = void (*)(Display*, Window, Atom, unsigned long);

constexpr unsigned long kSetSelectionOwnerNotifyMask = 1;

struct Library {
  void* handle = nullptr;
  explicit Library(const char* name) : handle(x11::load_library(name)) {}
  ~Library() {
    if (handle) ::dlclose(handle);
  }
  // Keeps the library loaded for good (a display it opened is still around).
  void keep() { handle = nullptr; }
  template <class F>
  F sym(const char* name) const {
    return reinterpret_cast<F>(::dlsym(handle, name));
  }
};

}  // namespace

std::string watch_x11_clipboard() {
  // libX11 is the process's shared one (loaded once, XInitThreads first: the
  // tray's hotkey listener uses Xlib on another thread).
  if (!x11::library()) return "libX11.so.6 not available";
  Library xfixes("libXfixes.so.3");
  if (!xfixes.handle) return "libXfixes.so.3 not available";

  auto open_display = x11::symbol<XOpenDisplayFn>("XOpenDisplay");
  auto close_display = x11::symbol<XCloseDisplayFn>("XCloseDisplay");
  auto root_window = x11::symbol<XDefaultRootWindowFn>("XDefaultRootWindow");
  auto intern_atom = x11::symbol<XInternAtomFn>("XInternAtom");
  auto next_event = x11::symbol<XNextEventFn>("XNextEvent");
  auto pending = x11::symbol<XPendingFn>("XPending");
  auto connection_number = x11::symbol<XConnectionNumberFn>("XConnectionNumber");
  auto query_ext = xfixes.sym<XFixesQueryExtensionFn>("XFixesQueryExtension");
  auto query_version = xfixes.sym<XFixesQueryVersionFn>("XFixesQueryVersion");
  auto select_input = xfixes.sym<XFixesSelectSelectionInputFn>("XFixesSelectSelectionInput");
  if (!open_display || !close_display || !root_window || !intern_atom || !next_event || !pending ||
      !connection_number || !query_ext ||
      !query_version || !select_input) {
    return "libX11 or libXfixes lacks a needed function";
  }

  // A protocol error must not end the process (Xlib's default handler
  // exits); the one handler of the process records it instead.
  x11::install_error_handler();
  Display* display = open_display(nullptr);
  if (!display) return "Failed to open X11 display";
  // Xlib ends the whole process when the server connection breaks; where the
  // library lets us (libX11 1.7 and later), the watcher ends instead and the
  // monitor falls back to polling. The broken display is left unclosed:
  // Xlib must not be called on it again.
  bool connection_lost = false;
  // The shared handlers (installed above) let an I/O error return; this
  // display's exit handler flags the loss.
  if (auto set_exit = x11::symbol<XSetIOErrorExitHandlerFn>("XSetIOErrorExitHandler")) {
    set_exit(
        display, [](Display*, void* lost) { *static_cast<bool*>(lost) = true; }, &connection_lost);
  }
  int event_base = 0;
  int error_base = 0;
  if (!query_ext(display, &event_base, &error_base)) {
    close_display(display);
    return "XFixes extension not supported on display";
  }
  // The server serves XFixes requests only after the version was agreed.
  int major = 5;
  int minor = 0;
  query_version(display, &major, &minor);
  const Atom clipboard = intern_atom(display, "CLIPBOARD", 0);
  select_input(display, root_window(display), clipboard, kSetSelectionOwnerNotifyMask);

  take_clipboard_baseline();
  // Events are taken only once they are queued: after a broken connection
  // Xlib must not block in a read again (XNextEvent would crash there).
  const int fd = connection_number(display);
  auto lost = [&] {
    xfixes.keep();
    return std::string("X11 display connection lost");
  };
  XEventBuf ev{};
  for (;;) {
    while (!connection_lost && pending(display) > 0) {
      next_event(display, &ev);
      if (ev.type != event_base) continue;
      // Give the new owner a moment to start serving its selection.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      clipboard_monitor_tick();
    }
    if (connection_lost) return lost();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) return lost();
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return lost();
  }
}

}  // namespace qf
