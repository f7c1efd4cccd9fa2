#pragma once
// What we ask of libX11 directly: which modifier keys are held, and which
// window has the focus or is the active one, described as xprop would. The
// library is loaded at run time so the program starts on machines without it.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qf {

class X11PointerQuery {
 public:
  // Loads libX11.so.6 and opens the display named by DISPLAY (or borrows
  // the command's x11::DisplayScope); nothing when either fails.
  static std::optional<X11PointerQuery> open();
  X11PointerQuery(X11PointerQuery&& o) noexcept;
  X11PointerQuery& operator=(X11PointerQuery&&) = delete;
  ~X11PointerQuery();

  // The modifier and button state of the pointer on the default root window.
  std::optional<unsigned> modifier_state();

  // The window with the input focus (what `xdotool getwindowfocus` starts
  // from); nothing for none or PointerRoot.
  std::optional<unsigned long> focus_window();
  // The root window's _NET_ACTIVE_WINDOW (`xdotool getactivewindow`);
  // nothing without a window manager that sets it.
  std::optional<unsigned long> active_window();
  // The root window's _NET_CLIENT_LIST_STACKING, bottom first.
  std::vector<unsigned long> stacking_list();
  // The lower-cased lines xprop prints for WM_CLASS, WM_NAME and
  // _NET_WM_NAME of `window`, found on it or the nearest of its ancestors
  // (at most six) that has a WM_CLASS; nothing when none has one.
  std::optional<std::string> describe(unsigned long window);
  // The window that owns a selection ("CLIPBOARD", "PRIMARY"); 0 for none.
  unsigned long selection_owner(const char* selection);

 private:
  X11PointerQuery() = default;
  std::optional<unsigned long> root_window_property(const char* name);
  std::optional<std::string> property_text(unsigned long window, unsigned long atom, std::string* type_name);
  std::optional<unsigned long> parent_of(unsigned long window);
  unsigned long atom(const char* name);

  void* display_ = nullptr;
  bool owned_ = true;
  void* query_ = nullptr;
  void* root_of_ = nullptr;
  void* close_ = nullptr;
  void* get_focus_ = nullptr;
  void* intern_atom_ = nullptr;
  void* intern_atoms_ = nullptr;
  void* get_property_ = nullptr;
  void* get_atom_name_ = nullptr;
  void* query_tree_ = nullptr;
  void* free_ = nullptr;
  void* get_selection_owner_ = nullptr;
  std::array<unsigned long, 4> named_atoms_{};  // 0 until interned
};

}  // namespace qf
