#include "desktop/input/xtest.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "desktop/input/keysym.hpp"
#include "desktop/x11/xlib.hpp"

namespace qf::input {

namespace {

using namespace std::chrono_literals;

// Held modifiers a shortcut releases first: Shift_L, Shift_R, Control_L,
// Control_R, Alt_L, Alt_R, Super_L, Super_R, ISO_Level3_Shift.
constexpr uint32_t kHeldModifiers[] = {0xFFE1, 0xFFE2, 0xFFE3, 0xFFE4, 0xFFE9, 0xFFEA, 0xFFEB, 0xFFEC, 0xFE03};

// libXtst (and the libXext it pulls in) once per process and never
// unloaded: the extension registers hooks on each display it touches, and a
// display may outlive the call (a command's shared connection), so the code
// behind those hooks must stay.
void* xtst_library() {
  static void* const handle = x11::load_library("libXtst.so.6");
  return handle;
}

class X11Keyboard : public XKeyboard {
 public:
  ~X11Keyboard() override { x11::release_display(display_); }

  static Result<std::unique_ptr<XKeyboard>> open() {
    std::unique_ptr<X11Keyboard> kb(new X11Keyboard);
    // The process's one libX11 (XInitThreads first: the tray's listener and
    // clipboard watcher may run beside us); never unloaded.
    void* x11 = x11::library();
    if (!x11) return Error("libX11.so.6 not available");
    void* xtst = xtst_library();
    if (!xtst) return Error("libXtst.so.6 not available");
    kb->flush_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11, "XFlush"));
    kb->sync_ = reinterpret_cast<int (*)(void*, int)>(::dlsym(x11, "XSync"));
    kb->keysym_to_keycode_ = reinterpret_cast<uint8_t (*)(void*, unsigned long)>(::dlsym(x11, "XKeysymToKeycode"));
    kb->keycode_to_keysym_ =
        reinterpret_cast<unsigned long (*)(void*, uint8_t, int, int)>(::dlsym(x11, "XkbKeycodeToKeysym"));
    kb->fake_key_ =
        reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst, "XTestFakeKeyEvent"));
    if (!::dlsym(x11, "XOpenDisplay") || !::dlsym(x11, "XCloseDisplay") || !kb->flush_ || !kb->sync_ ||
        !kb->keysym_to_keycode_ || !kb->keycode_to_keysym_ || !kb->fake_key_)
      return Error("Missing X11/XTest symbols");
    // The command's shared connection when it holds one (x11::DisplayScope).
    kb->display_ = x11::acquire_display();
    if (!kb->display_.display) return Error("XOpenDisplay returned null");
    return std::unique_ptr<XKeyboard>(std::move(kb));
  }

  uint8_t keycode(uint32_t keysym) override { return keysym_to_keycode_(display(), keysym); }
  uint32_t keysym_at(uint8_t keycode, int level) override {
    return static_cast<uint32_t>(keycode_to_keysym_(display(), keycode, 0, level));
  }
  void key(uint8_t keycode, bool down) override { fake_key_(display(), keycode, down ? 1 : 0, 0); }
  void flush() override { flush_(display()); }
  void sync() override { sync_(display(), 0); }

 private:
  X11Keyboard() = default;
  void* display() const { return display_.display; }
  x11::DisplayHandle display_;
  int (*flush_)(void*) = nullptr;
  int (*sync_)(void*, int) = nullptr;
  uint8_t (*keysym_to_keycode_)(void*, unsigned long) = nullptr;
  unsigned long (*keycode_to_keysym_)(void*, uint8_t, int, int) = nullptr;
  int (*fake_key_)(void*, unsigned, int, unsigned long) = nullptr;
};

}  // namespace

Result<std::unique_ptr<XKeyboard>> open_x_keyboard() { return X11Keyboard::open(); }

Status type_text_xtest(std::string_view text) {
  QF_TRY(kb, open_x_keyboard());
  return type_text_with(text, *kb);
}

Status type_text_with(std::string_view text, XKeyboard& kb) {
  const uint8_t shift = kb.keycode(kKeysymShiftL);
  for (char32_t c : code_points(text)) {
    const uint32_t sym = keysym_for_char(c);
    const uint8_t code = kb.keycode(sym);
    // Level 0 of the key found: as it is; level 1: with Shift; anywhere else
    // (or no key at all) the next tier types it.
    const bool plain = code != 0 && kb.keysym_at(code, 0) == sym;
    const bool with_shift = code != 0 && !plain && shift != 0 && kb.keysym_at(code, 1) == sym;
    if (!plain && !with_shift) return Error(fmt::format("Unmapped X11 keysym for {}", char_literal(c)));
    if (with_shift) kb.key(shift, true);
    kb.key(code, true);
    kb.key(code, false);
    if (with_shift) kb.key(shift, false);
    kb.flush();
    std::this_thread::sleep_for(2ms);
  }
  return {};
}

bool send_xtest_shortcut(char letter, bool shift) {
  auto kb = open_x_keyboard();
  if (!kb) return false;
  return send_shortcut_with(letter, shift, **kb);
}

bool send_shortcut_with(char letter, bool shift, XKeyboard& kb) {
  // No pauses between the events: the server keeps their order and applies
  // each to the keyboard state before the next, so the letter arrives with
  // Control (and Shift) in its state and after the releases of keys the
  // user still held. Pauses here only made every paste slower.
  for (uint32_t sym : kHeldModifiers)
    if (uint8_t code = kb.keycode(sym)) kb.key(code, false);
  const uint8_t control = kb.keycode(kKeysymControlL);
  const uint8_t shift_code = kb.keycode(kKeysymShiftL);
  const uint8_t key = kb.keycode(static_cast<uint32_t>(static_cast<unsigned char>(letter)));
  if (control == 0 || key == 0 || (shift && shift_code == 0)) {
    kb.sync();
    return false;
  }
  kb.key(control, true);
  if (shift) kb.key(shift_code, true);
  kb.key(key, true);
  kb.key(key, false);
  if (shift) kb.key(shift_code, false);
  kb.key(control, false);
  kb.sync();
  return true;
}

}  // namespace qf::input
