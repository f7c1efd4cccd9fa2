/*
 * Creates a virtual keyboard through /dev/uinput and types by writing key events to it. One device
 * sits in a process-wide slot, opened on first use and shared by typing and shortcuts; with_device
 * holds the slot's lock for the whole job, so the keys of two callers cannot mix. A text is
 * translated in full before the first key is pressed, so an unmapped character fails without
 * typing anything.
 */
#include "desktop/input/virtual_keyboard.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "desktop/input/keysym.hpp"

namespace qf::input {

// The records the kernel reads, as laid out on the machines we build for.
static_assert(sizeof(input_event) == 24, "input_event is 24 bytes on 64-bit Linux");
static_assert(sizeof(uinput_setup) == 92, "uinput_setup is 92 bytes");
static_assert(offsetof(uinput_setup, name) == 8 && offsetof(uinput_setup, ff_effects_max) == 88);

namespace {

using namespace std::chrono_literals;

// Owns the descriptor. The keyboard is removed before the close because the ioctl needs the
// descriptor open.
class UinputDevice : public KeyboardDevice {
 public:
  explicit UinputDevice(int fd) : fd_(fd) {}
  ~UinputDevice() override {
    ::ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
  }
  ssize_t write(const void* data, size_t size) override { return ::write(fd_, data, size); }

 private:
  int fd_;
};

// mu guards the other members. Once broken is set nothing clears it, and every later with_device
// call fails.
struct Slot {
  std::mutex mu;
  // Set when a holder left the lock by an exception.
  bool broken = false;
  std::unique_ptr<KeyboardDevice> device;
  KeyboardOpener opener;
};

Slot& slot() {
  // Never deleted, so a call made during process exit still finds a live mutex. The kernel removes
  // the keyboard when the process ends and its descriptor closes.
  static Slot* s = new Slot;
  return *s;
}

bool write_pair(KeyboardDevice& dev, uint16_t code, int32_t value) {
  const std::vector<uint8_t> bytes = event_pair(code, value);
  // An error (-1) and a partial write both count as failure.
  return dev.write(bytes.data(), bytes.size()) == static_cast<ssize_t>(kEventPairBytes);
}

// Runs `body` with the slot's lock and a device; a short write empties the
// slot (the device is destroyed) and fails with `short_write`.
Status with_device(const std::function<bool(KeyboardDevice&)>& body) {
  Slot& s = slot();
  std::unique_lock lock(s.mu);
  if (s.broken) return Error("uinput mutex poisoned");
  try {
    if (!s.device) {
      // A failed open returns from here with the slot empty and not broken, so the next call tries
      // again.
      QF_TRY(dev, s.opener ? s.opener() : open_uinput_keyboard());
      s.device = std::move(dev);
    }
    if (!body(*s.device)) {
      // Removing the device also makes the kernel let go of keys it held down, so a press whose
      // release was not written does not stick. The next call opens a new device.
      s.device.reset();
      return Error("Short write to /dev/uinput");
    }
    return {};
  } catch (...) {
    s.broken = true;
    return Error("uinput mutex poisoned");
  }
}

}  // namespace

// A value of 1 presses the key and 0 releases it. The SYN_REPORT record closes the packet, which
// is when readers act on it. The time fields stay zero, as the kernel stamps the events itself.
std::vector<uint8_t> event_pair(uint16_t code, int32_t value) {
  input_event ev[2];
  std::memset(ev, 0, sizeof ev);
  ev[0].type = EV_KEY;
  ev[0].code = code;
  ev[0].value = value;
  ev[1].type = EV_SYN;
  ev[1].code = SYN_REPORT;
  ev[1].value = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(ev);
  return std::vector<uint8_t>(p, p + sizeof ev);
}

Result<std::unique_ptr<KeyboardDevice>> open_uinput_keyboard() {
  int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error("Cannot open /dev/uinput");
  if (::ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ::ioctl(fd, UI_SET_EVBIT, EV_SYN) < 0) {
    ::close(fd);
    return Error("ioctl UI_SET_EVBIT failed");
  }
  // Keys must be declared before UI_DEV_CREATE, or the kernel drops their events. The range
  // includes the modifiers used here: 29, 42 and 100.
  for (int code = 1; code <= 247; ++code) (void)::ioctl(fd, UI_SET_KEYBIT, code);
  uinput_setup setup;
  std::memset(&setup, 0, sizeof setup);
  setup.id.bustype = BUS_USB;
  setup.id.vendor = 0x1209;
  setup.id.product = 0x5288;
  setup.id.version = 0x0001;
  // The name field has 80 bytes and was zeroed, so copying at most 79 leaves it terminated.
  std::strncpy(setup.name, "quillfern-virtual-kbd", UINPUT_MAX_NAME_SIZE - 1);
  setup.ff_effects_max = 0;
  if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ::ioctl(fd, UI_DEV_CREATE) < 0) {
    ::close(fd);
    return Error("ioctl UI_DEV_CREATE failed");
  }
  // The desktop needs a moment to pick up a new keyboard, and keys sent before that would be lost.
  // The wait is paid once per device.
  std::this_thread::sleep_for(50ms);
  return std::unique_ptr<KeyboardDevice>(new UinputDevice(fd));
}

// Dropping the current device makes the next use go through the new opener; an empty opener brings
// back /dev/uinput.
void set_keyboard_opener(KeyboardOpener opener) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  s.device.reset();
  s.opener = std::move(opener);
}

Status type_text_uinput(std::string_view text) { return type_text_uinput_with(text, active_keymap()); }

Status type_text_uinput_with(std::string_view text, const LayoutKeymap* keymap) {
  if (!keymap) return Error("Cannot determine active XKB layout \u2014 refusing blind uinput scancodes");
  std::vector<KeymapEntry> strokes;
  for (char32_t c : code_points(text)) {
    std::optional<KeymapEntry> entry;
    if (c < 0x80) {
      // chars has 128 entries, so the test above is also the bounds check.
      entry = keymap->chars[c];
    } else if (keymap->utf32_to_keysym) {
      if (auto it = keymap->symbols.find(keymap->utf32_to_keysym(c)); it != keymap->symbols.end()) entry = it->second;
    }
    if (!entry)
      return Error(fmt::format("Character {} not mapped in active '{}' XKB layout", char_literal(c), keymap->layout));
    strokes.push_back(*entry);
  }
  return with_device([&](KeyboardDevice& dev) {
    for (const KeymapEntry& e : strokes) {
      // If a layout types the euro sign with right Alt and E, its four writes are 100 down, 18
      // down, 18 up, 100 up.
      if (e.modifier && !write_pair(dev, *e.modifier, 1)) return false;
      if (!write_pair(dev, e.key, 1) || !write_pair(dev, e.key, 0)) return false;
      if (e.modifier && !write_pair(dev, *e.modifier, 0)) return false;
      // The lock is held through these pauses, so 500 characters keep other callers waiting for at
      // least a second.
      std::this_thread::sleep_for(2ms);
    }
    return true;
  });
}

// key is an evdev code. The modifiers go down before it and come up after it in reverse order,
// with pauses so that the window sees them held when the key arrives.
bool send_uinput_shortcut(uint16_t key, bool shift) {
  auto sent = with_device([&](KeyboardDevice& dev) {
    if (!write_pair(dev, kKeyLeftCtrl, 1)) return false;
    if (shift && !write_pair(dev, kKeyLeftShift, 1)) return false;
    std::this_thread::sleep_for(10ms);
    if (!write_pair(dev, key, 1)) return false;
    std::this_thread::sleep_for(12ms);
    if (!write_pair(dev, key, 0)) return false;
    if (shift && !write_pair(dev, kKeyLeftShift, 0)) return false;
    return write_pair(dev, kKeyLeftCtrl, 0);
  });
  return sent.ok();
}

}  // namespace qf::input
