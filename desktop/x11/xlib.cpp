#include "desktop/x11/xlib.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace qf::x11 {

namespace {

// The head of Xlib's XErrorEvent, as its header lays it out.
struct XErrorEventHead {
  int type;
  void* display;
  unsigned long resourceid;
  unsigned long serial;
  unsigned char error_code;
};

using XInitThreadsFn = int (*)();
using XErrorHandlerFn = int (*)(void*, void*);
using XSetErrorHandlerFn = XErrorHandlerFn (*)(XErrorHandlerFn);
using XIOErrorHandlerFn = int (*)(void*);
using XSetIOErrorHandlerFn = XIOErrorHandlerFn (*)(XIOErrorHandlerFn);

std::atomic<uint32_t> g_last_error{0};

}  // namespace

// The sanitizers' runtime refuses RTLD_DEEPBIND (it would let a library
// go past their interceptors).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDeepBind = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr int kDeepBind = 0;
#else
constexpr int kDeepBind = RTLD_DEEPBIND;
#endif
#else
constexpr int kDeepBind = RTLD_DEEPBIND;
#endif

void* load_library(const char* soname) { return ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL | kDeepBind); }

void* library() {
  static void* const handle = [] {
    void* h = load_library("libX11.so.6");
    if (h) {
      if (auto init = reinterpret_cast<XInitThreadsFn>(::dlsym(h, "XInitThreads"))) init();
    }
    return h;
  }();
  return handle;
}

void* detail::lookup(const char* name) {
  void* h = library();
  return h ? ::dlsym(h, name) : nullptr;
}

int x_error_handler(void*, void* error_event) {
  if (error_event) g_last_error.exchange(static_cast<const XErrorEventHead*>(error_event)->error_code);
  return 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto set = symbol<XSetErrorHandlerFn>("XSetErrorHandler")) set(&x_error_handler);
    // Xlib's default I/O error handler exits. Ours returns, and each
    // display's exit handler (XSetIOErrorExitHandler, libX11 1.7 and later)
    // decides: the users here flag the loss and stop using that display.
    if (auto set_io = symbol<XSetIOErrorHandlerFn>("XSetIOErrorHandler")) set_io([](void*) { return 0; });
  });
}

uint8_t take_last_error() { return static_cast<uint8_t>(g_last_error.exchange(0)); }

namespace {

using XOpenDisplayFn = void* (*)(const char*);
using XCloseDisplayFn = int (*)(void*);

std::mutex g_scope_mutex;
void* g_scope_display = nullptr;
uint64_t g_scope_serial = 0;  // of the scope that lives, 0 for none
uint64_t g_last_serial = 0;

}  // namespace

DisplayScope::DisplayScope() {
  std::lock_guard lock(g_scope_mutex);
  if (g_scope_display) return;  // an outer scope lends its connection
  auto open_display = symbol<XOpenDisplayFn>("XOpenDisplay");
  if (!open_display || !symbol<XCloseDisplayFn>("XCloseDisplay")) return;
  install_error_handler();
  display_ = open_display(nullptr);
  g_scope_display = display_;
  if (display_) g_scope_serial = ++g_last_serial;
}

DisplayScope::~DisplayScope() {
  if (!display_) return;
  std::lock_guard lock(g_scope_mutex);
  g_scope_display = nullptr;
  g_scope_serial = 0;
  symbol<XCloseDisplayFn>("XCloseDisplay")(display_);
}

DisplayHandle acquire_display() {
  {
    std::lock_guard lock(g_scope_mutex);
    if (g_scope_display) return {g_scope_display, false};
  }
  auto open_display = symbol<XOpenDisplayFn>("XOpenDisplay");
  if (!open_display) return {};
  void* d = open_display(nullptr);
  return {d, d != nullptr};
}

uint64_t display_scope_serial() {
  std::lock_guard lock(g_scope_mutex);
  return g_scope_serial;
}

void release_display(DisplayHandle& handle) {
  if (handle.owned && handle.display) symbol<XCloseDisplayFn>("XCloseDisplay")(handle.display);
  handle = {};
}

}  // namespace qf::x11
