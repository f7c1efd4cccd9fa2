/*
 * Takes hotkeys straight from the X server and runs the bound command on each press. Xlib is
 * reached through function pointers looked up at run time, and nothing is grabbed unless the
 * needed ones are found. Setup tries each binding's own keys first; if they are refused, the key
 * is left to the desktop or the fallback is tried. The grabs that succeeded form the list the
 * event loop matches presses against. That loop drains Xlib's queue, then sleeps in poll on the
 * connection, until the connection is lost.
 */
#include "desktop/hotkeys/listener.hpp"

#include <errno.h>
#include <poll.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "desktop/x11/xlib.hpp"

namespace qf::hotkeys {

namespace {

using Display = void;
using Window = unsigned long;

// XEvent is a union whose largest member is 24 longs; a key event's fields
// as Xlib lays them out.
union XEventBuf {
  int type;
  struct {
    int type;
    unsigned long serial;
    int send_event;
    Display* display;
    Window window;
    Window root;
    Window subwindow;
    unsigned long time;
    int x, y, x_root, y_root;
    unsigned int state;
    unsigned int keycode;
    int same_screen;
  } key;
  // XNextEvent writes a whole XEvent whatever its type. With 8-byte longs the key struct takes 96
  // bytes and this member 192, so without it the write would run past the union.
  long pad[24];
};

using XOpenDisplayFn = Display* (*)(const char*);
using XDefaultRootWindowFn = Window (*)(Display*);
using XKeysymToKeycodeFn = unsigned char (*)(Display*, unsigned long);
using XGrabKeyFn = int (*)(Display*, int, unsigned int, Window, int, int, int);
using XUngrabKeyFn = int (*)(Display*, int, unsigned int, Window);
using XSyncFn = int (*)(Display*, int);
using XNextEventFn = int (*)(Display*, XEventBuf*);
using XSetErrorHandlerFn = int (*(*)(int (*)(Display*, void*)))(Display*, void*);
using XPendingFn = int (*)(Display*);
using XConnectionNumberFn = int (*)(Display*);
using XIOErrorExitHandlerFn = void (*)(Display*, void*);
using XSetIOErrorExitHandlerFn = void (*)(Display*, XIOErrorExitHandlerFn, void*);

constexpr int kKeyPress = 2;
constexpr int kGrabModeAsync = 1;
constexpr unsigned int kLockMask = 0x02;
constexpr unsigned int kMod2Mask = 0x10;
// Shift 0x01, Control 0x04 and Alt 0x08 together.
constexpr unsigned int kFallbackMask = 0x0D;

// One key this client really holds. The mask has no lock bits, because the event loop strips them
// before it compares.
struct Grab {
  unsigned int keycode;
  unsigned int mask;
  std::vector<std::string> args;
};

struct Xlib {
  XOpenDisplayFn open_display;
  XDefaultRootWindowFn root_window;
  XKeysymToKeycodeFn keysym_to_keycode;
  XGrabKeyFn grab_key;
  XUngrabKeyFn ungrab_key;
  XSyncFn sync;
  XNextEventFn next_event;
  XSetErrorHandlerFn set_error_handler;
  XPendingFn pending;
  XConnectionNumberFn connection_number;
};

// True only when every pointer was found, so the code after it calls them without a check.
bool load(Xlib& x) {
  if (!x11::library()) return false;
  x.open_display = x11::symbol<XOpenDisplayFn>("XOpenDisplay");
  x.root_window = x11::symbol<XDefaultRootWindowFn>("XDefaultRootWindow");
  x.keysym_to_keycode = x11::symbol<XKeysymToKeycodeFn>("XKeysymToKeycode");
  x.grab_key = x11::symbol<XGrabKeyFn>("XGrabKey");
  x.ungrab_key = x11::symbol<XUngrabKeyFn>("XUngrabKey");
  x.sync = x11::symbol<XSyncFn>("XSync");
  x.next_event = x11::symbol<XNextEventFn>("XNextEvent");
  x.set_error_handler = x11::symbol<XSetErrorHandlerFn>("XSetErrorHandler");
  x.pending = x11::symbol<XPendingFn>("XPending");
  x.connection_number = x11::symbol<XConnectionNumberFn>("XConnectionNumber");
  return x.open_display && x.root_window && x.keysym_to_keycode && x.grab_key && x.ungrab_key && x.sync &&
         x.next_event && x.set_error_handler && x.pending && x.connection_number;
}

// The four grabs of one key: with and without Caps Lock and Num Lock.
bool grab_all(const Xlib& x, Display* d, Window root, unsigned int keycode, const unsigned int (&masks)[4]) {
  (void)x11::take_last_error();
  // XGrabKey does not report a refusal itself; the server sends it later as an error. The last
  // error is therefore cleared first, and one refusal among the four counts against the whole set.
  for (unsigned int m : masks) x.grab_key(d, static_cast<int>(keycode), m, root, 1, kGrabModeAsync, kGrabModeAsync);
  // Waits until the server has handled the grabs, so that their errors have arrived before the
  // result is read.
  x.sync(d, 0);
  return x11::take_last_error() == 0;
}

}  // namespace

void run_hotkey_action(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_mode = StreamMode::kInherit;
  spec.stdout_mode = StreamMode::kInherit;
  spec.stderr_mode = StreamMode::kInherit;
  // A window (the history) stays open as long as the user likes.
  spec.timeout = std::chrono::milliseconds(0);
  (void)run_process(spec);
}

// Of the entries only id and ok matter here. A binding without an entry counts as not taken by the
// desktop.
void run_hotkey_listener(std::vector<HotkeyRegistrationEntry> entries, ListenerSeams seams) {
  Xlib x{};
  if (!load(x)) return;
  // Must come before the first grab: Xlib's default handler ends the process on a protocol error,
  // and a refused grab is one.
  x11::install_error_handler();
  Display* display = x.open_display(nullptr);
  if (!display) return;
  // A lost server connection ends this thread, not the process (Xlib's
  // default exits); the display is then never touched again.
  std::atomic<bool> lost{false};
  if (auto set_exit = x11::symbol<XSetIOErrorExitHandlerFn>("XSetIOErrorExitHandler")) {
    set_exit(display, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &lost);
  }
  const Window root = x.root_window(display);
  const auto bindings = hotkey_bindings();

  std::vector<Grab> grabs;
  std::vector<std::string> moved;
  for (const auto& b : bindings) {
    bool desktop_has_it = false;
    for (const auto& e : entries)
      if (e.id == b.id) desktop_has_it = e.ok;
    unsigned int keycode = x.keysym_to_keycode(display, b.keysym);
    // The current keyboard has no key for this keysym, so the binding gets neither a grab nor a
    // fallback.
    if (keycode == 0) continue;
    // A grab matches its modifiers exactly, so the lock states need grabs of their own:
    // Ctrl+Super, 0x44, also gives 0x46, 0x54 and 0x56.
    const unsigned int masks[4] = {b.mask, b.mask | kLockMask, b.mask | kMod2Mask, b.mask | kLockMask | kMod2Mask};
    if (grab_all(x, display, root, keycode, masks)) {
      grabs.push_back({keycode, b.mask, b.args});
      continue;
    }
    // Some of the four may have succeeded; they are given back so the key is not half held.
    for (unsigned int m : masks) x.ungrab_key(display, static_cast<int>(keycode), m, root);
    x.sync(display, 0);
    if (desktop_has_it) continue;
    unsigned int fallback = x.keysym_to_keycode(display, b.has_alt ? 0x79 : b.keysym);
    if (fallback == 0) continue;
    const unsigned int fallback_masks[4] = {kFallbackMask, kFallbackMask | kLockMask, kFallbackMask | kMod2Mask,
                                            kFallbackMask | kLockMask | kMod2Mask};
    // With the fallback refused too, the binding stays without a grab, and the notice does not
    // mention it.
    if (!grab_all(x, display, root, fallback, fallback_masks)) continue;
    grabs.push_back({fallback, kFallbackMask, b.args});
    moved.push_back(fmt::format("{}: {} in use -> bound to {}", b.label, b.display, b.fallback_display));
  }
  if (!moved.empty() && seams.notify) {
    std::string body;
    for (const auto& m : moved) body += (body.empty() ? "" : "\n") + m;
    seams.notify("QuillFern Hotkey Fallback", body);
  }
  if (grabs.empty()) return;
  const std::string program = resolve_self_binary_path();
  // The guard measures between the presses' own server times, not between
  // the moments we read them: two presses 300 ms apart stay two presses when
  // this thread was slow to read the first one.
  std::optional<uint32_t> last_action;
  const int fd = x.connection_number(display);
  XEventBuf ev{};
  for (;;) {
    // Events are taken only once queued: after a lost connection Xlib must
    // not block in a read again.
    while (!lost && x.pending(display) > 0) {
      x.next_event(display, &ev);
      if (ev.type != kKeyPress) continue;
      // Undoes the lock variants of the grabs: 0x56 becomes 0x44 again.
      const unsigned int state = ev.key.state & ~(kLockMask | kMod2Mask);
      const Grab* hit = nullptr;
      for (const auto& g : grabs) {
        if (g.keycode == ev.key.keycode && g.mask == state) {
          hit = &g;
          break;
        }
      }
      if (!hit) continue;
      const auto pressed = static_cast<uint32_t>(ev.key.time);
      // Unsigned subtraction stays right when the 32-bit server time wraps: 0x10 after 0xFFFFFFF0
      // is 32 ms. An ignored press does not move last_action, so repeats at 0, 100, 200 and 300 ms
      // act at 0 and 300.
      if (last_action && pressed - *last_action < static_cast<uint32_t>(kHotkeyRepeatGuard.count())) continue;
      last_action = pressed;
      if (seams.run_action) {
        seams.run_action(program, hit->args);
      } else {
        try {
          // The thread owns copies of both values, as it runs detached from this loop. If no
          // thread can be started, the press is dropped and listening goes on.
          std::thread([program, args = hit->args] { run_hotkey_action(program, args); }).detach();
        } catch (const std::system_error&) {
        }
      }
    }
    if (lost) return;
    pollfd p{fd, POLLIN, 0};
    // Sleeps without limit, which is right only because the queue was just emptied: events Xlib
    // had already read would not wake poll.
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
  }
}

}  // namespace qf::hotkeys
