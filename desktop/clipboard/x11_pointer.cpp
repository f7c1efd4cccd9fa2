#include "desktop/clipboard/x11_pointer.hpp"

#include <array>
#include <iterator>
#include <string_view>

#include "core/base/text.hpp"
#include "desktop/x11/xlib.hpp"

namespace qf {

namespace {

// The few libX11 entry points we call, declared here so no X11 header is
// needed at build time. Display* is opaque; Window and Atom are XIDs
// (unsigned long).
using XDefaultRootWindowFn = unsigned long (*)(void*);
using XQueryPointerFn = int (*)(void*, unsigned long, unsigned long*, unsigned long*, int*, int*, int*,
                                int*, unsigned*);
using XCloseDisplayFn = int (*)(void*);
using XGetInputFocusFn = int (*)(void*, unsigned long*, int*);
using XInternAtomFn = unsigned long (*)(void*, const char*, int);
using XInternAtomsFn = int (*)(void*, char**, int, int, unsigned long*);
using XGetWindowPropertyFn = int (*)(void*, unsigned long, unsigned long, long, long, int, unsigned long,
                                     unsigned long*, int*, unsigned long*, unsigned long*, unsigned char**);
using XGetAtomNameFn = char* (*)(void*, unsigned long);
using XQueryTreeFn = int (*)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned*);
using XFreeFn = int (*)(void*);
using XGetSelectionOwnerFn = unsigned long (*)(void*, unsigned long);

constexpr unsigned long kAnyPropertyType = 0;
constexpr unsigned long kPointerRoot = 1;
constexpr int kSuccess = 0;
// Window titles are short; a property longer than this is cut, as the
// description only needs its start.
constexpr long kPropertyLongs = 1024;

bool is_real_window(unsigned long w) { return w != 0 && w != kPointerRoot; }

// Atoms the core protocol predefines (Xatom.h): no request needed.
constexpr unsigned long kAtomPrimary = 1, kAtomWmName = 39, kAtomWmClass = 67;

// The other atoms the queries use, interned together in one request the
// first time one is needed: one at a time they cost a round trip each.
constexpr const char* kNamedAtoms[] = {"_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME",
                                       "CLIPBOARD"};

}  // namespace

std::optional<X11PointerQuery> X11PointerQuery::open() {
  // Other threads of the process may use Xlib too: the shared loader runs
  // XInitThreads before the first display is opened, and keeps the library.
  if (!x11::library()) return std::nullopt;
  X11PointerQuery q;
  q.root_of_ = x11::symbol<void*>("XDefaultRootWindow");
  q.query_ = x11::symbol<void*>("XQueryPointer");
  q.close_ = x11::symbol<void*>("XCloseDisplay");
  q.get_focus_ = x11::symbol<void*>("XGetInputFocus");
  q.intern_atom_ = x11::symbol<void*>("XInternAtom");
  q.intern_atoms_ = x11::symbol<void*>("XInternAtoms");
  q.get_property_ = x11::symbol<void*>("XGetWindowProperty");
  q.get_atom_name_ = x11::symbol<void*>("XGetAtomName");
  q.query_tree_ = x11::symbol<void*>("XQueryTree");
  q.free_ = x11::symbol<void*>("XFree");
  q.get_selection_owner_ = x11::symbol<void*>("XGetSelectionOwner");
  if (!(q.root_of_ && q.query_ && q.close_ && q.get_focus_ && q.intern_atom_ && q.intern_atoms_ && q.get_property_ &&
        q.get_atom_name_ && q.query_tree_ && q.free_ && q.get_selection_owner_))
    return std::nullopt;
  // A window that went away between two requests (or a stale hint) makes the
  // server answer with an error; the process-wide handler records it instead
  // of ending the process.
  x11::install_error_handler();
  // The command's shared connection when it holds one (x11::DisplayScope).
  auto handle = x11::acquire_display();
  if (!handle.display) return std::nullopt;
  q.display_ = handle.display;
  q.owned_ = handle.owned;
  return q;
}

X11PointerQuery::X11PointerQuery(X11PointerQuery&& o) noexcept
    : display_(o.display_),
      owned_(o.owned_),
      query_(o.query_),
      root_of_(o.root_of_),
      close_(o.close_),
      get_focus_(o.get_focus_),
      intern_atom_(o.intern_atom_),
      intern_atoms_(o.intern_atoms_),
      get_property_(o.get_property_),
      get_atom_name_(o.get_atom_name_),
      query_tree_(o.query_tree_),
      free_(o.free_),
      get_selection_owner_(o.get_selection_owner_),
      named_atoms_(o.named_atoms_) {
  o.display_ = nullptr;
}

X11PointerQuery::~X11PointerQuery() {
  if (display_ && owned_) reinterpret_cast<XCloseDisplayFn>(close_)(display_);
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

unsigned long X11PointerQuery::atom(const char* name) {
  const std::string_view n(name);
  if (n == "PRIMARY") return kAtomPrimary;
  if (n == "WM_NAME") return kAtomWmName;
  if (n == "WM_CLASS") return kAtomWmClass;
  constexpr size_t kCount = std::size(kNamedAtoms);
  for (size_t i = 0; i < kCount; ++i) {
    if (n != kNamedAtoms[i]) continue;
    if (!named_atoms_[i]) {
      // Xlib keeps interned atoms per display, so a later query on the same
      // connection finds them without a request.
      std::array<unsigned long, kCount> got{};
      char* names[kCount];
      for (size_t k = 0; k < kCount; ++k) names[k] = const_cast<char*>(kNamedAtoms[k]);
      reinterpret_cast<XInternAtomsFn>(intern_atoms_)(display_, names, static_cast<int>(kCount), 0, got.data());
      named_atoms_ = got;
    }
    return named_atoms_[i];
  }
  return reinterpret_cast<XInternAtomFn>(intern_atom_)(display_, name, 0);
}

std::optional<unsigned long> X11PointerQuery::focus_window() {
  if (!display_) return std::nullopt;
  unsigned long w = 0;
  int revert = 0;
  reinterpret_cast<XGetInputFocusFn>(get_focus_)(display_, &w, &revert);
  if (!is_real_window(w)) return std::nullopt;
  return w;
}

std::optional<unsigned long> X11PointerQuery::root_window_property(const char* name) {
  unsigned long root = reinterpret_cast<XDefaultRootWindowFn>(root_of_)(display_);
  unsigned long type = 0, count = 0, after = 0;
  int format = 0;
  unsigned char* data = nullptr;
  int rc = reinterpret_cast<XGetWindowPropertyFn>(get_property_)(display_, root, atom(name), 0, 1, 0, kAnyPropertyType,
                                                                 &type, &format, &count, &after, &data);
  std::optional<unsigned long> w;
  // 32-bit properties come as an array of longs, whatever the platform. Some
  // tools set the window as a CARDINAL rather than a WINDOW: any 32-bit type.
  if (rc == kSuccess && data && type != 0 && format == 32 && count >= 1)
    w = reinterpret_cast<unsigned long*>(data)[0];
  if (data) reinterpret_cast<XFreeFn>(free_)(data);
  if (w && !is_real_window(*w)) w.reset();
  return w;
}

std::optional<unsigned long> X11PointerQuery::active_window() {
  if (!display_) return std::nullopt;
  return root_window_property("_NET_ACTIVE_WINDOW");
}

std::vector<unsigned long> X11PointerQuery::stacking_list() {
  std::vector<unsigned long> ids;
  if (!display_) return ids;
  unsigned long root = reinterpret_cast<XDefaultRootWindowFn>(root_of_)(display_);
  unsigned long type = 0, count = 0, after = 0;
  int format = 0;
  unsigned char* data = nullptr;
  int rc = reinterpret_cast<XGetWindowPropertyFn>(get_property_)(
      display_, root, atom("_NET_CLIENT_LIST_STACKING"), 0, kPropertyLongs, 0, kAnyPropertyType, &type, &format, &count,
      &after, &data);
  if (rc == kSuccess && data && type != 0 && format == 32) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i)
      if (is_real_window(longs[i])) ids.push_back(longs[i]);
  }
  if (data) reinterpret_cast<XFreeFn>(free_)(data);
  return ids;
}

std::optional<std::string> X11PointerQuery::property_text(unsigned long window, unsigned long prop,
                                                          std::string* type_name) {
  unsigned long type = 0, count = 0, after = 0;
  int format = 0;
  unsigned char* data = nullptr;
  int rc = reinterpret_cast<XGetWindowPropertyFn>(get_property_)(display_, window, prop, 0, kPropertyLongs, 0,
                                                                 kAnyPropertyType, &type, &format, &count,
                                                                 &after, &data);
  std::optional<std::string> text;
  if (rc == kSuccess && data && type != 0 && format == 8) {
    text.emplace(reinterpret_cast<const char*>(data), count);
    if (type_name) {
      type_name->clear();
      if (char* n = reinterpret_cast<XGetAtomNameFn>(get_atom_name_)(display_, type)) {
        type_name->assign(n);
        reinterpret_cast<XFreeFn>(free_)(n);
      }
    }
  }
  if (data) reinterpret_cast<XFreeFn>(free_)(data);
  return text;
}

std::optional<unsigned long> X11PointerQuery::parent_of(unsigned long window) {
  unsigned long root = 0, parent = 0;
  unsigned long* children = nullptr;
  unsigned n = 0;
  int ok = reinterpret_cast<XQueryTreeFn>(query_tree_)(display_, window, &root, &parent, &children, &n);
  if (children) reinterpret_cast<XFreeFn>(free_)(children);
  if (!ok || parent == 0) return std::nullopt;
  return parent;
}

std::optional<std::string> X11PointerQuery::describe(unsigned long window) {
  if (!display_ || !is_real_window(window)) return std::nullopt;
  // Text as xprop quotes it: one line per property, control bytes shown as
  // spaces so no title can start a line of its own.
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    out.push_back('"');
    return out;
  };
  const unsigned long wm_class = atom("WM_CLASS"), wm_name = atom("WM_NAME"), net_name = atom("_NET_WM_NAME");
  unsigned long w = window;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (auto cls = property_text(w, wm_class, nullptr)) {
      // WM_CLASS holds "instance\0Class\0".
      std::string line = "WM_CLASS(STRING) = ";
      std::string_view rest = *cls;
      bool first = true;
      while (!rest.empty()) {
        size_t nul = rest.find('\0');
        if (!first) line.append(", ");
        line.append(quoted(rest.substr(0, nul)));
        first = false;
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
      std::string out = line;
      for (auto [prop, label] : {std::pair{wm_name, "WM_NAME"}, std::pair{net_name, "_NET_WM_NAME"}}) {
        std::string type;
        out.append("\n").append(label);
        if (auto name = property_text(w, prop, &type))
          out.append("(").append(type).append(") = ").append(quoted(*name));
        else
          out.append(":  not found.");
      }
      out.push_back('\n');  // as xprop ends its output
      return ascii_lower(out);
    }
    auto parent = parent_of(w);
    if (!parent || *parent == w) return std::nullopt;
    w = *parent;
  }
  return std::nullopt;
}

unsigned long X11PointerQuery::selection_owner(const char* selection) {
  if (!display_) return 0;
  return reinterpret_cast<XGetSelectionOwnerFn>(get_selection_owner_)(display_, atom(selection));
}

}  // namespace qf
