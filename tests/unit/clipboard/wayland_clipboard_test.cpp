// The clipboard through wl-copy and wl-paste on weston nested in Xvfb.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/writer.hpp"
#include "core/clipboard_rules/sensitive.hpp"
#include "displays.hpp"
#include "tool_helpers.hpp"

namespace qf {
namespace {

using namespace qf::testing;

class WaylandClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUILLFERN_TEST_SENSITIVE_CLIPBOARD");
    ::setenv("QUILLFERN_CONFIG_DIR", (tmp_.path() / "config").c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (tmp_.path() / "runtime").c_str(), 1);
    ASSERT_TRUE(x_.ok());
    weston_.emplace(x_);
    ASSERT_TRUE(weston_->ok()) << "weston did not start";
    // Wayland alone: the X11 tools must not answer for it.
    ::unsetenv("DISPLAY");
  }
  void TearDown() override { weston_.reset(); }

  // The product's read, given time to succeed on a loaded machine: each of
  // its tool runs (type list, then data) has a 750 ms limit, and a cut type
  // list falls back to plain text. The last read once it has `mime`.
  static decltype(read_system_clipboard()) read_soon(std::string_view mime) {
    decltype(read_system_clipboard()) c;
    eventually([&] { return (c = read_system_clipboard()) && c->mime == mime; });
    return c;
  }

  std::optional<std::string> paste(std::vector<std::string> args) {
    args.insert(args.begin(), "wl-paste");
    return tool(args);
  }

  TempDir tmp_;
  Xvfb x_;
  std::optional<NestedWeston> weston_;
};

TEST_F(WaylandClipboard, TextRoundTrips) {
  ASSERT_TRUE(until_done([] { write_system_clipboard("w1", "wayland text", "text/plain", {"text/plain"}, std::nullopt); },
                         [&] { return paste({"--no-newline"}) == "wayland text"; }));
  auto c = read_soon("text/plain");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data, "wayland text");
  EXPECT_EQ(c->mime, "text/plain");
}

// weston 10 has no primary-selection protocol ("The compositor does not seem
// to support primary selection"): the primary write fails there, and the
// read must then give nothing rather than fall back to X11.
TEST_F(WaylandClipboard, PrimaryReadNeverFallsBackToX11) {
  ::setenv("DISPLAY", x_.display().c_str(), 1);
  ASSERT_TRUE(tool({"xclip", "-selection", "primary", "-i"}, "x11 primary"));
  ASSERT_EQ(soon([] { return xclip_out("UTF8_STRING", "primary"); }, std::optional<std::string>("x11 primary")),
            "x11 primary");
  ASSERT_TRUE(until_done(
      [] { write_system_clipboard("w0", "wayland primary", "text/plain", {"text/plain"}, std::nullopt); },
      [&] { return paste({"--no-newline"}) == "wayland primary"; }));
  auto native = tool({"wl-paste", "--primary", "--no-newline"});
  EXPECT_EQ(read_primary_selection(), native);
  EXPECT_NE(read_primary_selection(), "x11 primary");
  // The clipboard itself comes from Wayland first.
  auto c = read_soon("text/plain");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data, "wayland primary");
}

TEST_F(WaylandClipboard, HtmlComesBackWithItsType) {
  ASSERT_TRUE(until_done([] { write_system_clipboard("w2", "<i>it</i>", "text/html", {"text/html"}, std::nullopt); },
                         [&] { return paste({"--type", "text/html", "--no-newline"}) == "<i>it</i>"; }));
  auto c = read_soon("text/html");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mime, "text/html");
  EXPECT_EQ(c->data, "<i>it</i>");
}

TEST_F(WaylandClipboard, MarkerTypeIsSensitive) {
  ASSERT_TRUE(tool({"wl-copy", "--type", "x-kde-passwordManagerHint"}, "secret"));
  EXPECT_TRUE(soon(is_clipboard_sensitive, true));
}

// weston 10 ignores a cleared selection, so the Wayland half is checked by
// what ran (a logging shim in front of the real wl-copy); the X11 half of the
// same call is checked on the X server itself.
TEST_F(WaylandClipboard, ClearRunsWlCopyClearAndClearsX11Too) {
  auto bin = tmp_.path() / "bin";
  std::filesystem::create_directories(bin);
  auto log = tmp_.path() / "wl-copy.log";
  {
    std::ofstream shim(bin / "wl-copy");
    shim << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec /usr/bin/wl-copy \"$@\"\n";
  }
  std::filesystem::permissions(bin / "wl-copy", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + getenv("PATH")).c_str(), 1);
  ::setenv("DISPLAY", x_.display().c_str(), 1);
  ASSERT_TRUE(tool({"xclip", "-selection", "clipboard", "-i"}, "x11 text"));
  ASSERT_EQ(soon([] { return xclip_out("UTF8_STRING"); }, std::optional<std::string>("x11 text")), "x11 text");
  ASSERT_TRUE(until_done([] { write_system_clipboard("w3", "gone soon", "text/plain", {"text/plain"}, std::nullopt); },
                         [&] { return paste({"--no-newline"}) == "gone soon"; }));

  // A loaded machine may stop the clearing tool at its time limit before the
  // shim has logged: clear again until the run shows, within a bound.
  auto logged = [&] {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(eventually([&] {
    clear_system_clipboard();
    return logged().find("--clear\n") != std::string::npos;
  })) << logged();
  EXPECT_TRUE(eventually([] { return tool({"xclip", "-selection", "clipboard", "-o"}).value_or("").empty(); }));
}

}  // namespace
}  // namespace qf
