#pragma once
// Typing and shortcuts through the X test extension: libX11 and libXtst are
// loaded at run time (once, never unloaded); each call opens its own X
// connection and closes it, unless the command holds a shared one
// (x11::DisplayScope). The key lookups and events sit behind a small interface so
// that layout-dependent behaviour can be tested with a table.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/base/error.hpp"

namespace qf::input {

class XKeyboard {
 public:
  virtual ~XKeyboard() = default;
  // 0 when no key gives the symbol.
  virtual uint8_t keycode(uint32_t keysym) = 0;
  // The symbol of the key at a shift level of group 0 (0 when none).
  virtual uint32_t keysym_at(uint8_t keycode, int level) = 0;
  virtual void key(uint8_t keycode, bool down) = 0;
  virtual void flush() = 0;
  // Returns once the server has handled every event sent so far.
  virtual void sync() { flush(); }
};

// The default display's keyboard (DISPLAY decides).
Result<std::unique_ptr<XKeyboard>> open_x_keyboard();

// Each character's key; Shift only when its symbol is that key's level 1 and
// not its level 0. A character found at no key, or only at a higher level,
// ends the call ("Unmapped X11 keysym for 'x'"); what came before stays typed.
Status type_text_xtest(std::string_view text);
Status type_text_with(std::string_view text, XKeyboard& kb);

// Held modifiers released, then Control (+ Shift) and the letter's key, sent
// back to back: the X server hands them to the focused window in the order
// sent, with the modifier state of each event computed as it goes. Returns
// once the server has handled them all. False when a key it needs is missing.
bool send_xtest_shortcut(char letter, bool shift);
bool send_shortcut_with(char letter, bool shift, XKeyboard& kb);

}  // namespace qf::input
