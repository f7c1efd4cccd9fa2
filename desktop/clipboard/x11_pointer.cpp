#include "desktop/clipboard/x11_pointer.hpp"

#include "desktop/x11/xlib.hpp"

namespace qf {

namespace {

// The few libX11 entry points we call, declared here so no X11 header is
// needed at build time. Display* is opaque; Window is an XID (unsigned long).
using XOpenDisplayFn = void* (*)(const char*);
using XDefaultRootWindowFn = unsigned long (*)(void*);
using XQueryPointerFn = int (*)(void*, unsigned long, unsigned long*, unsigned long*, int*, int*, int*,
                                int*, unsigned*);
using XCloseDisplayFn = int (*)(void*);

}  // namespace

std::optional<X11PointerQuery> X11PointerQuery::open() {
  // Other threads of the process may use Xlib too: the shared loader runs
  // XInitThreads before the first display is opened.
  if (!x11::library()) return std::nullopt;
  auto open_display = x11::symbol<XOpenDisplayFn>("XOpenDisplay");
  void* root_of = x11::symbol<void*>("XDefaultRootWindow");
  void* query = x11::symbol<void*>("XQueryPointer");
  void* close = x11::symbol<void*>("XCloseDisplay");
  void* display = nullptr;
  if (open_display && root_of && query && close) display = open_display(nullptr);
  if (!display) return std::nullopt;
  X11PointerQuery q;
  q.display_ = display;
  q.query_ = query;
  q.root_of_ = root_of;
  q.close_ = close;
  return q;
}

X11PointerQuery::X11PointerQuery(X11PointerQuery&& o) noexcept
    : display_(o.display_), query_(o.query_), root_of_(o.root_of_), close_(o.close_) {
  o.display_ = nullptr;
}

X11PointerQuery::~X11PointerQuery() {
  if (display_) reinterpret_cast<XCloseDisplayFn>(close_)(display_);
}

std::optional<unsigned> X11PointerQuery::modifier_state() {
  if (!display_) return std::nullopt;
  unsigned long root = reinterpret_cast<XDefaultRootWindowFn>(root_of_)(display_);
  unsigned long root_ret = 0, child_ret = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // A false answer only says the pointer is on another screen; the mask is
  // filled in either way.
  reinterpret_cast<XQueryPointerFn>(query_)(display_, root, &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask);
  return mask;
}

}  // namespace qf
