#pragma once
// The one thing we ask of libX11 directly: which modifier keys are held. The
// library is loaded at run time so the program starts on machines without it.

#include <optional>

namespace qf {

class X11PointerQuery {
 public:
  // Loads libX11.so.6 and opens the display named by DISPLAY; nothing when
  // either fails.
  static std::optional<X11PointerQuery> open();
  X11PointerQuery(X11PointerQuery&& o) noexcept;
  X11PointerQuery& operator=(X11PointerQuery&&) = delete;
  ~X11PointerQuery();

  // The modifier and button state of the pointer on the default root window.
  std::optional<unsigned> modifier_state();

 private:
  X11PointerQuery() = default;
  void* display_ = nullptr;
  void* query_ = nullptr;
  void* root_of_ = nullptr;
  void* close_ = nullptr;
};

}  // namespace qf
