// Which tiers type a text on which session, the external tools, the portal
// session against a fake portal, and shortcuts on Wayland.
#include <linux/input.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bus_fixture.hpp"
#include "desktop/input/portal.hpp"
#include "desktop/input/synthesize.hpp"
#include "desktop/input/tools.hpp"
#include "desktop/input/virtual_keyboard.hpp"
#include "unit/input/helpers.hpp"

namespace qf::input {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeTools;

// Null unsets a variable while an empty string sets it to nothing, a difference the session rows
// depend on. The change outlasts the test, so tests that depend on the session call this first.
void session(const char* wayland, const char* display) {
  if (wayland) ::setenv("WAYLAND_DISPLAY", wayland, 1); else ::unsetenv("WAYLAND_DISPLAY");
  if (display) ::setenv("DISPLAY", display, 1); else ::unsetenv("DISPLAY");
}

TEST(TypingTiers, RowsBySession) {
  std::string tried;
  // Makes a tier that notes its name in tried and then succeeds or fails as told. The name and the
  // flag are captured by value because the returned function outlives this call; tried is shared
  // by reference.
  auto tier = [&](const char* name, bool works) {
    return [&tried, name, works](std::string_view) -> Status {
      tried += name;
      tried += ' ';
      if (works) return {};
      return Error(std::string(name) + " had its own reason");
    };
  };
  auto tiers = [&](const std::string& working) {
    // A tier works when its name occurs in the row's string, so an empty string makes them all
    // fail.
    auto w = [&](const char* n) { return working.find(n) != std::string::npos; };
    return TypingTiers{tier("portal", w("portal")), tier("uinput", w("uinput")), tier("xtest", w("xtest")),
                       tier("wtype", w("wtype")), tier("xdotool", w("xdotool"))};
  };
  // With Wayland the order is portal, uinput, xtest, wtype, xdotool, and without DISPLAY the two
  // X11 tiers drop out. With X11 alone it is xtest, uinput, xdotool. The variant holds the tier
  // that should succeed or the message expected when none does.
  struct Case {
    const char* wayland;
    const char* display;
    std::string working;
    std::string want_tried;
    std::variant<InputTier, std::string> want;
  } cases[] = {
      {"wl-0", ":1", "uinput", "portal uinput ", InputTier::kUinput},
      {"wl-0", ":1", "", "portal uinput xtest wtype xdotool ", "All Wayland/X11 input synthesis tiers failed"},
      {"wl-0", ":1", "xdotool", "portal uinput xtest wtype xdotool ", InputTier::kExternalTool},
      {"wl-0", nullptr, "", "portal uinput wtype ", "All Wayland/X11 input synthesis tiers failed"},
      {"", nullptr, "portal", "portal ", InputTier::kPortal},  // an empty WAYLAND_DISPLAY counts
      {nullptr, ":1", "xtest", "xtest ", InputTier::kXTest},
      {nullptr, ":1", "xdotool", "xtest uinput xdotool ", InputTier::kExternalTool},
      {nullptr, ":1", "", "xtest uinput xdotool ", "All X11 input synthesis tiers failed"},
      {nullptr, "\xff", "xtest", "", "No graphical display server detected for input synthesis"},
      {nullptr, nullptr, "xtest", "", "No graphical display server detected for input synthesis"},
  };
  for (const auto& c : cases) {
    session(c.wayland, c.display);
    tried.clear();
    auto got = synthesize_text_input_with("hi", tiers(c.working));
    EXPECT_EQ(tried, c.want_tried) << c.working;
    if (std::holds_alternative<InputTier>(c.want)) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, std::get<InputTier>(c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, std::get<std::string>(c.want));
      // Each failing tier gave a reason of its own, but the final error carries only the general
      // message and no cause.
      EXPECT_FALSE(got.error().cause);
    }
  }
  // Nothing to type: no tier, whatever the session.
  session(nullptr, nullptr);
  tried.clear();
  // Empty text succeeds even without a display. It reports kExternalTool although no tier ran, as
  // the empty tried string proves.
  EXPECT_EQ(*synthesize_text_input_with("", tiers("")), InputTier::kExternalTool);
  EXPECT_EQ(tried, "");
}

TEST(TypingTools, FedOnStandardInput) {
  FakeTools tools({"wtype"});
  // The text travels on standard input, with "-" as the sole argument, so it does not appear in
  // the argument list.
  ASSERT_TRUE(type_text_wtype("ab€\n"));
  ::setenv("FAKE_EXIT_wtype", "1", 1);
  auto failed = type_text_wtype("xyz");
  ::unsetenv("FAKE_EXIT_wtype");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "wtype exited with exit status: 1");
  // The first text ends in a line feed and the fake tool adds its own, hence the blank line. The
  // failing run is logged too, because the fake writes its log before it exits.
  EXPECT_EQ(tools.log(), "wtype -\nstdin:ab€\n\nwtype -\nstdin:xyz\n");

  ::setenv("PATH", (tools.dir.path / "empty").c_str(), 1);
  // PATH now names a directory that does not exist, so the tool cannot be found and the system's
  // own error text is passed on. FakeTools puts the old PATH back when it goes out of scope.
  auto missing = type_text_xdotool("a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(typing_tool_limit(1000), 25s);
}

// The fake portal on a private session bus.
struct PortalTest : ::testing::Test {
  qf::testing::PrivateBus bus{qf::testing::BusType::kSession};
  qf::testing::TempDir dir;

  // Passes the log file first and any switches after it, then waits until the portal owns its bus
  // name, since a call made earlier would find nobody to answer.
  void start_portal(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", QF_SOURCE_DIR "/tests/unit/input/fake_portal.py",
                                     (dir / "calls").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    bus.spawn(argv);
    ASSERT_TRUE(bus.wait_for_name(kPortalName));
  }
  // Reads the whole log again each time, one JSON value per line, so the count covers everything
  // since the portal started.
  std::vector<json> calls() {
    std::vector<json> out;
    std::ifstream f(dir / "calls");
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
    return out;
  }
};

// The leading colon of the bus name is dropped and the dot becomes an underscore, so :1.42 turns
// into 1_42. The number at the end of the session path is the process id, as the next test shows.
TEST(PortalPaths, SenderPartAndSession) {
  EXPECT_EQ(portal_sender_part(":1.42"), "1_42");
  EXPECT_EQ(portal_session_path(":1.42", 731), "/org/freedesktop/portal/desktop/session/1_42/quillfern_sess_731");
}

TEST_F(PortalTest, KeysymsPressedAndReleasedOnTheSession) {
  start_portal();
  ASSERT_TRUE(send_portal_keystrokes("A\r\n"));
  auto got = calls();
  // Three calls set up the session, then each of the three characters takes a press and a release:
  // 3 + 3 * 2 = 9. A carriage return followed by a line feed is not merged, so Return is pressed
  // twice.
  ASSERT_EQ(got.size(), 9u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(got[0], json({"CreateSession", {{"handle_token", "quillfern_" + pid},
                                            {"session_handle_token", "quillfern_sess_" + pid}}}));
  // The middle of the path depends on the bus name given to this connection, so the path is taken
  // from the second call. Its two ends are checked, and every later call must use the same one.
  const std::string session = got[1][1];
  EXPECT_TRUE(session.starts_with("/org/freedesktop/portal/desktop/session/")) << session;
  EXPECT_TRUE(session.ends_with("/quillfern_sess_" + pid)) << session;
  EXPECT_EQ(got[1], json({"SelectDevices", session, {{"types", 1}}}));
  EXPECT_EQ(got[2], json({"Start", session, "", json::object()}));
  const std::vector<std::pair<int, int>> keys = {{0x41, 1}, {0x41, 0}, {0xff0d, 1}, {0xff0d, 0}, {0xff0d, 1}, {0xff0d, 0}};
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(got[3 + i], json({"NotifyKeyboardKeysym", session, json::object(), keys[i].first, keys[i].second}));
}

// Wayland without a display: Start refused in the consent dialog, the
// virtual keyboard missing, so wtype types the text.
TEST_F(PortalTest, RefusedStartFallsThroughToWtype) {
  start_portal({"--start-code", "1"});
  auto refused = send_portal_keystrokes("hi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Start was refused (response 1)");
  // CreateSession, SelectDevices and the refused Start.
  EXPECT_EQ(calls().size(), 3u);  // no key was sent

  FakeTools tools({"wtype", "xdotool"});
  // Without DISPLAY the xtest and xdotool tiers are not tried. The fake xdotool is there so that a
  // wrong call to it would appear in the log.
  session("wl-test", nullptr);
  set_keyboard_opener([]() -> Result<std::unique_ptr<KeyboardDevice>> { return Error("Cannot open /dev/uinput"); });
  auto typed = synthesize_text_input("hi there");
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(*typed, InputTier::kExternalTool);
  EXPECT_EQ(tools.log(), "wtype -\nstdin:hi there\n");
}

TEST_F(PortalTest, UnansweredKeyCallEndsTheTier) {
  start_portal({"--stall-keys"});
  auto typed = send_portal_keystrokes("x");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "NotifyKeyboardKeysym failed");
  // Three setup calls and one press. After a call that gets no answer the tier stops, without
  // sending the release.
  EXPECT_EQ(calls().size(), 4u);  // the press, never answered
}

TEST_F(PortalTest, NoPortalFailsTheTier) {
  // The bus runs but nobody owns the portal's name. Both the sending function and the tier built
  // for it have to report that as a failure.
  EXPECT_FALSE(send_portal_keystrokes("x"));
  EXPECT_FALSE(type_text_portal("x"));
}

// Shortcuts on a Wayland session without a display.
struct WaylandShortcut : ::testing::Test {
  FakeTools tools{{"wtype", "xdotool"}};
  std::vector<std::pair<uint16_t, int32_t>> keys;

  // Stands in for the virtual keyboard and records key code and value in the fixture. The pointer
  // does not own the fixture, which has to outlive every device.
  struct Device : KeyboardDevice {
    WaylandShortcut* t;
    explicit Device(WaylandShortcut* o) : t(o) {}
    // Copies one input_event from the front of the data and reports the full size as written, so
    // the sender sees no short write.
    ssize_t write(const void* data, size_t size) override {
      input_event ev;
      std::memcpy(&ev, data, sizeof ev);
      t->keys.emplace_back(ev.code, ev.value);
      return static_cast<ssize_t>(size);
    }
  };
  void SetUp() override {
    session("wl-test", nullptr);
    // The keymap of the process is found once: the environment names it.
    ::setenv("XKB_DEFAULT_LAYOUT", "us", 1);
    // Each opening gives the caller a new device of its own, but all of them record into the same
    // keys list.
    set_keyboard_opener([this]() -> Result<std::unique_ptr<KeyboardDevice>> {
      return std::unique_ptr<KeyboardDevice>(new Device(this));
    });
  }
  // The opener captured this fixture. Left in place, it would point to a destroyed object when a
  // later test opened the keyboard.
  void TearDown() override { set_keyboard_opener(nullptr); }
};

// Only the exact lower case form goes to wtype, which releases the modifiers in reverse order. A
// capital or a leading space sends the same shortcut to the virtual keyboard instead: 29 is left
// Ctrl and 47 the V key, pressed as 1 and released as 0.
TEST_F(WaylandShortcut, Table) {
  struct Case {
    std::string shortcut;
    std::string wtype_log;
    std::vector<std::pair<uint16_t, int32_t>> keys;
  } cases[] = {
      {"ctrl+v", "wtype -M ctrl -k v -m ctrl\n", {}},
      {"ctrl+shift+x", "wtype -M ctrl -M shift -k x -m shift -m ctrl\n", {}},
      // Not wtype's shape: the virtual keyboard, by the layout's key of v.
      {"Ctrl+V", "", {{29, 1}, {47, 1}, {47, 0}, {29, 0}}},
      {" ctrl+v", "", {{29, 1}, {47, 1}, {47, 0}, {29, 0}}},
      // Not a clipboard shortcut: nothing at all on Wayland alone.
      {"alt+f4", "", {}},
  };
  for (const auto& c : cases) {
    // Both records start empty for each row; log() returns an empty string while the file is
    // missing, which is what the rows without a wtype call expect.
    std::filesystem::remove(tools.dir / "log");
    keys.clear();
    send_key_shortcut(c.shortcut);
    EXPECT_EQ(tools.log(), c.wtype_log) << c.shortcut;
    EXPECT_EQ(keys, c.keys) << c.shortcut;
  }
  // wtype failing: the virtual keyboard sends it.
  ::setenv("FAKE_EXIT_wtype", "1", 1);
  keys.clear();
  send_key_shortcut("ctrl+c");
  ::unsetenv("FAKE_EXIT_wtype");
  // Code 46 is the C key. The failed wtype run must not end the attempt.
  EXPECT_EQ(keys, (std::vector<std::pair<uint16_t, int32_t>>{{29, 1}, {46, 1}, {46, 0}, {29, 0}}));
}

TEST(X11Shortcut, AltF4OnlyThroughXdotool) {
  FakeTools tools({"wtype", "xdotool"});
  // A display that cannot be opened, so X test fails and the work is left to xdotool.
  session(nullptr, ":0-no-such-display");
  send_key_shortcut("alt+f4");
  // One call first releases all eight modifier keys, which the user may still be holding. The
  // second sends the key and releases them again, so none is left pressed.
  EXPECT_EQ(tools.log(),
            "xdotool keyup Super_L Super_R Control_L Control_R Shift_L Shift_R Alt_L Alt_R\n"
            "xdotool key --clearmodifiers --delay 20 alt+f4 keyup Super_L Super_R Control_L Control_R Shift_L Shift_R "
            "Alt_L Alt_R\n");
  std::filesystem::remove(tools.dir / "log");
  send_key_shortcut("ctrl+shift+v");  // no X server here: X test cannot, xdotool's own sequence
  // The modifiers go down before the key and come up in reverse order, Shift before Control, with
  // short sleeps around the key press.
  EXPECT_EQ(tools.log(),
            "xdotool keyup Super_L Super_R Control_L Control_R Shift_L Shift_R Alt_L Alt_R\n"
            "xdotool keydown Control_L keydown Shift_L sleep 0.02 key --delay 20 v sleep 0.01 keyup Shift_L keyup "
            "Control_L\n");
}

}  // namespace
}  // namespace qf::input
