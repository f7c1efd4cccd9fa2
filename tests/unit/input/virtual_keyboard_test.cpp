// The virtual keyboard with a recording device in place of /dev/uinput
// (these machines have none): what reaches the kernel, write by write.
#include <linux/input.h>
#include <linux/uinput.h>

#include <cstring>

#include <gtest/gtest.h>

#include "desktop/input/virtual_keyboard.hpp"

namespace qf::input {
namespace {

// One key event as (code, value), read back from a 48-byte write.
using Key = std::pair<uint16_t, int32_t>;

// Lives in the fixture and not in the device, so the counts and keys survive when the code under
// test destroys one device and opens another.
struct Recorder {
  std::vector<Key> keys;
  int opened = 0;
  int destroyed = 0;
  // -1 matches no write, because the count starts at 0 and only rises.
  int short_write_at = -1;  // the n-th write (from 0) comes up short
  int writes = 0;
  std::vector<size_t> sizes;
};

class RecordingDevice : public KeyboardDevice {
 public:
  explicit RecordingDevice(Recorder& r) : r_(r) {}
  ~RecordingDevice() override { ++r_.destroyed; }
  ssize_t write(const void* data, size_t size) override {
    r_.sizes.push_back(size);
    // The count rises on the short write too, so a later device does not fail at the same number
    // again. The event that came up short never reaches keys.
    if (r_.writes++ == r_.short_write_at) return static_cast<ssize_t>(size) - 1;
    input_event ev[2];
    // Copied rather than cast, since the incoming bytes need not be aligned for input_event.
    std::memcpy(ev, data, sizeof ev);
    EXPECT_EQ(ev[0].type, EV_KEY);
    EXPECT_EQ(ev[1].type, EV_SYN);
    EXPECT_EQ(ev[1].code, SYN_REPORT);
    EXPECT_EQ(ev[0].time.tv_sec, 0);
    r_.keys.emplace_back(ev[0].code, ev[0].value);
    return static_cast<ssize_t>(size);
  }

 private:
  Recorder& r_;
};

struct VirtualKeyboardTest : ::testing::Test {
  Recorder rec;
  void SetUp() override {
    // The opener captures this fixture, so TearDown has to take it back before rec is gone.
    set_keyboard_opener([this]() -> Result<std::unique_ptr<KeyboardDevice>> {
      ++rec.opened;
      return std::unique_ptr<KeyboardDevice>(new RecordingDevice(rec));
    });
  }
  void TearDown() override { set_keyboard_opener(nullptr); }
};

TEST(EventRecords, LayoutOfTheKernel) {
  const std::vector<uint8_t> pair = event_pair(30, 1);
  ASSERT_EQ(pair.size(), kEventPairBytes);
  // time (16 zero bytes), type 1, code 30, value 1; then the report.
  EXPECT_EQ(std::vector<uint8_t>(pair.begin(), pair.begin() + 16), std::vector<uint8_t>(16, 0));
  // In the first record the type starts at byte 16, the code at 18 and the value at 20. Each check
  // reads the low byte, which comes first on a little-endian machine.
  EXPECT_EQ(pair[16], 1);
  EXPECT_EQ(pair[18], 30);
  EXPECT_EQ(pair[20], 1);
  // EV_SYN and SYN_REPORT are both 0, so the whole second record is zero bytes.
  EXPECT_EQ(std::vector<uint8_t>(pair.begin() + 24, pair.end()), std::vector<uint8_t>(24, 0));
}

TEST(EventRecords, RealDeviceIsMissingHere) {
  if (std::filesystem::exists("/dev/uinput")) GTEST_SKIP() << "this machine has /dev/uinput";
  auto dev = open_uinput_keyboard();
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message, "Cannot open /dev/uinput");
}

TEST_F(VirtualKeyboardTest, LayoutKeysAndAltGr) {
  auto fr = load_xkb_library("fr", "");
  ASSERT_TRUE(fr);
  ASSERT_TRUE(type_text_uinput_with("a@A", &*fr));
  EXPECT_EQ(rec.keys, (std::vector<Key>{{16, 1}, {16, 0},                          // a (the Q key)
                                        {100, 1}, {11, 1}, {11, 0}, {100, 0},  // @: AltGr and the 0 key
                                        {42, 1}, {16, 1}, {16, 0}, {42, 0}}));
  for (size_t s : rec.sizes) EXPECT_EQ(s, kEventPairBytes);
  // One device for the process, however many calls.
  ASSERT_TRUE(type_text_uinput_with("a", &*fr));
  EXPECT_EQ(rec.opened, 1);
}

TEST_F(VirtualKeyboardTest, UnmappedCharacterTypesNothing) {
  auto us = load_xkb_library("us", "");
  ASSERT_TRUE(us);
  // The unmapped character comes last, after two that map. That no key was sent and no device
  // opened shows that the whole text is looked up before the first write.
  auto typed = type_text_uinput_with("ab€", &*us);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "Character '€' not mapped in active 'us' XKB layout");
  EXPECT_TRUE(rec.keys.empty());
  EXPECT_EQ(rec.opened, 0);
  EXPECT_EQ(type_text_uinput_with("a", nullptr).error().message,
            "Cannot determine active XKB layout \u2014 refusing blind uinput scancodes");
}

TEST_F(VirtualKeyboardTest, ShortWriteRecreatesTheDevice) {
  auto us = load_xkb_library("us", "");
  ASSERT_TRUE(us);
  // Writes 0 and 1 press and release the a; write 2, the press of b, comes up short, so neither b
  // nor c is recorded.
  rec.short_write_at = 2;
  auto typed = type_text_uinput_with("abc", &*us);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "Short write to /dev/uinput");
  EXPECT_EQ(rec.keys, (std::vector<Key>{{30, 1}, {30, 0}}));  // a stays typed
  EXPECT_EQ(rec.destroyed, 1);
  // The failed device was destroyed, so this call opens a second one. The write count stands at 3
  // by now and the short write does not come back.
  ASSERT_TRUE(type_text_uinput_with("c", &*us));
  EXPECT_EQ(rec.opened, 2);
}

TEST_F(VirtualKeyboardTest, ShortcutWithShift) {
  ASSERT_TRUE(send_uinput_shortcut(46, true));
  // Modifiers go down before the key and come up in reverse order: 29, 42, 46, then 46, 42, 29.
  EXPECT_EQ(rec.keys, (std::vector<Key>{{29, 1}, {42, 1}, {46, 1}, {46, 0}, {42, 0}, {29, 0}}));
}

}  // namespace
}  // namespace qf::input
