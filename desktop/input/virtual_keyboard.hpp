#pragma once
// The process's one virtual keyboard, created through /dev/uinput on first
// use and kept (one device, one lock) for typing and shortcuts alike. The
// device sits behind a small writer interface so that tests can record
// what would reach the kernel.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/input/keymap.hpp"

namespace qf::input {

// One record of the kernel's input event layout (24 bytes on 64-bit
// machines); every write is a key event followed by a report: 48 bytes.
inline constexpr size_t kEventPairBytes = 48;

class KeyboardDevice {
 public:
  virtual ~KeyboardDevice() = default;  // destroys the device
  virtual ssize_t write(const void* data, size_t size) = 0;
};

using KeyboardOpener = std::function<Result<std::unique_ptr<KeyboardDevice>>()>;

// Opens /dev/uinput and creates "quillfern-virtual-kbd" (keys 1 to 247),
// then waits 50 ms for the desktop to take it up.
Result<std::unique_ptr<KeyboardDevice>> open_uinput_keyboard();

// Tests: how the slot creates its device (default open_uinput_keyboard), and
// the slot emptied.
void set_keyboard_opener(KeyboardOpener opener);

// The text translated through `keymap` before anything is sent; a character
// the layout cannot type fails the call with nothing typed.
Status type_text_uinput(std::string_view text);
Status type_text_uinput_with(std::string_view text, const LayoutKeymap* keymap);

// Left Control (+ left Shift), the key, with the pauses of a shortcut. False
// when the device cannot be had or a write falls short.
bool send_uinput_shortcut(uint16_t key, bool shift);

// The 48 bytes of one key event and its report.
std::vector<uint8_t> event_pair(uint16_t code, int32_t value);

}  // namespace qf::input
