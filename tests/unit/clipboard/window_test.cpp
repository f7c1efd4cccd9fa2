// Window descriptions of real X11 windows (xmessage under Xvfb).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/base/text.hpp"
#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/window.hpp"
#include "desktop/clipboard/writer.hpp"
#include "desktop/clipboard/x11_pointer.hpp"
#include "desktop/x11/xlib.hpp"
#include "displays.hpp"
#include "tool_helpers.hpp"

namespace qf {
namespace {

using namespace qf::testing;

// An xmessage window whose WM_CLASS instance is `name`.
class XMessage {
 public:
  explicit XMessage(const std::string& name) : name_(name) {
    pid_ = spawn_argv({"xmessage", "-name", name, "hello from " + name});
    bool exited = false;
    eventually([&] {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) exited = true;
      return exited || !(id_ = find()).empty();
    });
    if (exited) pid_ = -1;
  }
  ~XMessage() { stop_child(pid_); }
  const std::string& id() const { return id_; }
  // The innermost window of the tree below it (no WM_CLASS of its own).
  std::string deepest_child() const {
    std::string id = id_;
    while (true) {
      auto out = tool({"xwininfo", "-id", id, "-children"});
      if (!out) return id;
      std::istringstream in(*out);
      std::string line, child;
      bool in_children = false;
      while (std::getline(in, line)) {
        if (line.find("child") != std::string::npos && line.find(':') != std::string::npos &&
            line.find("0x") == std::string::npos) {
          in_children = true;
          continue;
        }
        if (in_children) {
          std::istringstream words(line);
          words >> child;
          break;
        }
      }
      if (child.empty() || !child.starts_with("0x")) return id;
      id = child;
    }
  }

 private:
  std::string find() const {
    auto tree = tool({"xwininfo", "-root", "-tree"});
    if (!tree) return {};
    std::istringstream in(*tree);
    for (std::string line; std::getline(in, line);) {
      if (line.find("(\"" + name_ + "\"") == std::string::npos) continue;
      std::istringstream words(line);
      std::string id;
      words >> id;
      return id;
    }
    return {};
  }
  std::string name_;
  pid_t pid_ = -1;
  std::string id_;
};

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QUILLFERN_CONFIG_DIR", (tmp_.path() / "config").c_str(), 1);
    ASSERT_TRUE(x_.ok());
  }
  TempDir tmp_;
  Xvfb x_;
};

TEST_F(Windows, XmessageNamedKittyIsATerminal) {
  XMessage kitty("kitty");
  ASSERT_FALSE(kitty.id().empty());
  auto d = describe_window(kitty.id());
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("wm_class(string) = \"kitty\", \"xmessage\""), std::string::npos) << *d;
  EXPECT_TRUE(is_terminal_window(kitty.id()));
  EXPECT_FALSE(is_file_manager_window(kitty.id()));
  EXPECT_EQ(source_app_label_for(d), "Terminal");

  XMessage editor("gedit");
  EXPECT_FALSE(is_terminal_window(editor.id()));
  EXPECT_EQ(source_app_label_for(describe_window(editor.id())), "Xmessage");
}

TEST_F(Windows, ChildWindowIsDescribedThroughItsParents) {
  XMessage kitty("kitty");
  auto child = kitty.deepest_child();
  ASSERT_NE(child, kitty.id());
  EXPECT_EQ(describe_window(child), describe_window(kitty.id()));
  EXPECT_FALSE(describe_window("0x0"));
  EXPECT_FALSE(describe_window(" 0 "));
}

TEST_F(Windows, FocusedWindowFoundThroughXdotoolAndPanelsSkipped) {
  XMessage panel("xfce4-panel");
  XMessage kitty("kitty");
  ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", kitty.id()}));
  auto d = active_window_class(std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("kitty"), std::string::npos);
  EXPECT_EQ(detect_source_app_label(), "Terminal");
  // A panel given as the hint is passed over for the focused window.
  auto via_panel = active_window_class(panel.id());
  ASSERT_TRUE(via_panel);
  EXPECT_NE(via_panel->find("kitty"), std::string::npos);
}

// paste asks libX11 for the focus and the active window in place of six tool
// runs: it must find what the tools find.
TEST_F(Windows, LibX11FindsWhatTheToolsFind) {
  XMessage kitty("kitty");
  XMessage gedit("gedit");
  ASSERT_FALSE(kitty.id().empty());
  ASSERT_FALSE(gedit.id().empty());
  auto x = X11PointerQuery::open();
  ASSERT_TRUE(x);
  auto number = [](const std::string& id) { return std::stoul(id, nullptr, 0); };

  // Descriptions, also of a child window without a WM_CLASS of its own.
  EXPECT_EQ(x->describe(number(kitty.id())), describe_window(kitty.id()));
  EXPECT_EQ(x->describe(number(kitty.deepest_child())), describe_window(kitty.id()));
  EXPECT_FALSE(x->describe(0));
  EXPECT_FALSE(x->describe(0x7ffffff0));  // no such window: no X error ends us

  // The focus, as xdotool getwindowfocus reports it.
  ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", gedit.id()}));
  auto focus = tool({"xdotool", "getwindowfocus"});
  ASSERT_TRUE(focus);
  auto focused = x->focus_window();
  ASSERT_TRUE(focused);
  EXPECT_EQ(x->describe(*focused), describe_window(std::string(trim(*focus))));

  // No window manager here: none is active until the root says so, as one
  // would.
  EXPECT_FALSE(x->active_window());
  ASSERT_TRUE(tool({"xprop", "-root", "-f", "_NET_SUPPORTED", "32a", "-set", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW"}));
  ASSERT_TRUE(tool({"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", kitty.id()}));
  auto active = tool({"xdotool", "getactivewindow"});
  ASSERT_TRUE(active);
  EXPECT_EQ(x->active_window(), std::optional<unsigned long>(number(std::string(trim(*active)))));
  EXPECT_EQ(x->active_window(), std::optional<unsigned long>(number(kitty.id())));

  // The focus comes first; a panel holding it is passed over for the active
  // window.
  EXPECT_NE(active_window_class(std::nullopt)->find("gedit"), std::string::npos);
  XMessage panel("xfce4-panel");
  ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", panel.id()}));
  auto d = active_window_class(std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("kitty"), std::string::npos) << *d;
  EXPECT_TRUE(is_terminal_window(std::nullopt));
}

TEST_F(Windows, FileListFormatFollowsTheTargetWindow) {
  auto file = tmp_.path() / "a b.txt";
  { std::ofstream(file) << "x"; }
  XMessage dolphin("dolphin");
  put_file_list_on_clipboard({file}, dolphin.id());
  const std::string uris = "file://" + tmp_.path().string() + "/a%20b.txt\r\n";
  EXPECT_EQ(soon([] { return xclip_out("text/uri-list"); }, std::optional<std::string>(uris)), uris);

  XMessage kitty("kitty");
  put_file_list_on_clipboard({file}, kitty.id());
  EXPECT_EQ(soon([] { return xclip_out("UTF8_STRING"); }, std::optional<std::string>(file.string())), file.string());
  auto targets = xclip_out("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->find("uri-list"), std::string::npos);

  XMessage nautilus("nautilus");
  put_file_list_on_clipboard({file}, nautilus.id());
  const std::string gnome = "copy\nfile://" + tmp_.path().string() + "/a%20b.txt";
  EXPECT_EQ(soon([] { return xclip_out("x-special/gnome-copied-files"); }, std::optional<std::string>(gnome)), gnome);

  // An image for a file manager is handed over as a file.
  use_debian_python(tmp_.path() / "bin");
  ::setenv("QUILLFERN_RUNTIME_DIR", (tmp_.path() / "runtime").c_str(), 1);
  auto png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  write_system_clipboard("img-1", png, "image/png", {"image/png"}, nautilus.id());
  std::optional<std::string> list;
  eventually([&] { return (list = xclip_out("x-special/gnome-copied-files")) && *list != gnome; });
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->ends_with("/img-1/quillfern-img-1.png")) << *list;
}

// A key pressed through XTEST and held until released (or the object goes):
// the server keeps it down after xdotool has left. `mask` is the key's X
// modifier bit (Shift 1, Control 4): waiting for that bit, not for any,
// keeps a key of another case from counting.
class HeldKey {
 public:
  HeldKey(std::string key, unsigned mask) : key_(std::move(key)), mask_(mask) {
    pressed_ = tool({"xdotool", "keydown", key_}).has_value();
  }
  ~HeldKey() { release(); }
  // Whether the key shows as down, polled within the wall-clock bound.
  bool shows_down() const {
    return pressed_ && eventually([this] { return down(); });
  }
  bool down() const {
    auto x = X11PointerQuery::open();
    return x && (x->modifier_state().value_or(0) & mask_) != 0;
  }
  void release() {
    if (pressed_) pressed_ = !tool({"xdotool", "keyup", key_});
  }

 private:
  std::string key_;
  unsigned mask_;
  bool pressed_ = false;
};

TEST_F(Windows, ModifierWaitFollowsTheKeysHeld) {
  // Nothing held: done, with the keys up.
  EXPECT_TRUE(wait_for_modifier_release());

  // Held, then let go: the wait lasts while the key is down and ends with
  // it. Its bound is far off, so only the release can end it.
  {
    HeldKey shift("shift", 1);
    ASSERT_TRUE(shift.shows_down());
    auto waiter = std::async(std::launch::async, [] { return wait_for_modifier_release(std::chrono::minutes(2)); });
    // A sound wait cannot end while the key is down, however slow the
    // machine; one that ignored the key would have ended by now.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "ended with Shift held";
    shift.release();
    EXPECT_TRUE(waiter.get()) << "gave up instead of seeing the release";
  }

  // Held for good: the wait gives up at its bound rather than hanging.
  {
    HeldKey ctrl("ctrl", 4);
    ASSERT_TRUE(ctrl.shows_down());
    EXPECT_FALSE(wait_for_modifier_release(std::chrono::milliseconds(100)));
    EXPECT_TRUE(ctrl.down()) << "Control was let go meanwhile: the case proves nothing";
  }

  // Without a display there is nothing to ask: a fixed pause, then done.
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(wait_for_modifier_release());
}

// A command holding a display scope asks for the active window once; the
// next command (scope) asks again.
TEST_F(Windows, OneActiveWindowLookupPerDisplayScope) {
  XMessage kitty("kitty");
  XMessage gedit("gedit");
  ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", kitty.id()}));
  {
    x11::DisplayScope scope;
    EXPECT_TRUE(is_terminal_window(std::nullopt));
    ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", gedit.id()}));
    EXPECT_TRUE(is_terminal_window(std::nullopt));
    // Another hint is another question.
    auto d = active_window_class(gedit.id());
    ASSERT_TRUE(d);
    EXPECT_NE(d->find("gedit"), std::string::npos);
  }
  EXPECT_FALSE(is_terminal_window(std::nullopt));
  {
    x11::DisplayScope next;
    auto d = active_window_class(std::nullopt);
    ASSERT_TRUE(d);
    EXPECT_NE(d->find("gedit"), std::string::npos);
  }

  // Keys held through the modifier wait: the focus may have moved meanwhile
  // (a hotkey paste), so the shortcut's lookup asks again.
  ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", kitty.id()}));
  x11::DisplayScope held_scope;
  EXPECT_TRUE(is_terminal_window(std::nullopt));
  {
    HeldKey ctrl("ctrl", 4);
    ASSERT_TRUE(ctrl.shows_down());
    ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", gedit.id()}));
    EXPECT_FALSE(wait_for_modifier_release(std::chrono::milliseconds(50)));
  }
  EXPECT_FALSE(is_terminal_window(std::nullopt));
}

TEST_F(Windows, CaptureReturnsClipboardImageWithoutSendingKeys) {
  use_debian_python(tmp_.path() / "bin");
  auto jpeg = make_jpeg(4, 4);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(tool({"xclip", "-selection", "clipboard", "-t", "image/jpeg", "-i"}, *jpeg));
  ASSERT_EQ(soon([] { return xclip_out("image/jpeg"); }, jpeg), jpeg);
  std::vector<std::string> sent;
  auto c = capture_active_selection(false, [&](std::string_view k) { sent.emplace_back(k); });
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->mime, "image/jpeg");
  EXPECT_EQ(c->data, *jpeg);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Windows, CaptureOfHighlightedTextAlsoFillsTheClipboard) {
  ASSERT_TRUE(tool({"xclip", "-selection", "primary", "-i"}, "highlighted"));
  ASSERT_EQ(soon(read_primary_selection, std::optional<std::string>("highlighted")), "highlighted");
  XMessage kitty("konsole");
  ASSERT_TRUE(tool({"xdotool", "windowfocus", "--sync", kitty.id()}));
  std::vector<std::string> sent;
  auto c = capture_active_selection(true, [&](std::string_view k) { sent.emplace_back(k); });
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(sent, std::vector<std::string>{"ctrl+shift+c"});
  EXPECT_TRUE(c->cut);
  EXPECT_EQ(c->data, "highlighted");
  EXPECT_EQ(soon([] { return xclip_out("UTF8_STRING"); }, std::optional<std::string>("highlighted")), "highlighted");

  ::unsetenv("DISPLAY");
  auto none = capture_active_selection(false, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "No graphical display server detected (DISPLAY or WAYLAND_DISPLAY).");
}

}  // namespace
}  // namespace qf
