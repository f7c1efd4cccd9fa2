// The clipboard through xclip and xsel on a real X server (Xvfb).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "desktop/clipboard/packing.hpp"
#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/writer.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/clipboard_rules/sensitive.hpp"
#include "core/clipboard_rules/tool_run.hpp"
#include "displays.hpp"
#include "tool_helpers.hpp"

namespace qf {
namespace {

using namespace qf::testing;
namespace fs = std::filesystem;

// Each test gets a fresh directory and its own X server. Members are destroyed in reverse order,
// so the server goes away before the directory does.
class X11Clipboard : public ::testing::Test {
 protected:
  // The environment outlives a test: the dead-compositor test leaves WAYLAND_DISPLAY set and the
  // marker test leaves its variable, so both are dropped here before anything reads the clipboard.
  void SetUp() override {
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QUILLFERN_TEST_SENSITIVE_CLIPBOARD");
    ::setenv("QUILLFERN_CONFIG_DIR", (tmp_.path() / "config").c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (tmp_.path() / "runtime").c_str(), 1);
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
  }
  TempDir tmp_;
  Xvfb x_;
};

TEST_F(X11Clipboard, PlainTextGoesToClipboardAndPrimary) {
  write_system_clipboard("c1", "hello world", "text/plain", {"text/plain"}, std::nullopt);
  // The selection is served by a separate process that may come up after the write returns, so the
  // test waits for the text before it reads through our own code.
  ASSERT_EQ(soon([] { return xclip_out("UTF8_STRING"); }, std::optional<std::string>("hello world")), "hello world");
  auto c = read_system_clipboard();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data, "hello world");
  EXPECT_EQ(c->mime, "text/plain");
  // The companion text only goes with a richer main type. Here the data is already the plain text,
  // so the field stays empty.
  EXPECT_FALSE(c->plain_text);
  EXPECT_EQ(soon(read_primary_selection, std::optional<std::string>("hello world")), "hello world");
  EXPECT_TRUE(is_self_copied_content("hello world"));
}

// The two selections hold different texts, so the result shows which one was read.
TEST_F(X11Clipboard, DeadWaylandFallsBackToX11ForTheClipboardOnly) {
  ASSERT_TRUE(tool({"xclip", "-selection", "clipboard", "-i"}, "from x11"));
  ASSERT_TRUE(tool({"xclip", "-selection", "primary", "-i"}, "x11 primary"));
  ASSERT_EQ(soon([] { return xclip_out("UTF8_STRING"); }, std::optional<std::string>("from x11")), "from x11");
  // No compositor answers there: wl-paste fails (or is missing).
  ::setenv("WAYLAND_DISPLAY", "qf-no-such-compositor", 1);
  ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  auto c = read_system_clipboard();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data, "from x11");
  // The primary selection does hold "x11 primary", so an empty result means the read did not fall
  // back, not that there was nothing to find.
  EXPECT_FALSE(read_primary_selection());
}

TEST_F(X11Clipboard, HtmlComesBackWithItsPlainCompanion) {
  write_system_clipboard("c2", "<b>bold</b>", "text/html", {"text/html"}, std::nullopt);
  ASSERT_EQ(soon([] { return xclip_out("text/html"); }, std::optional<std::string>("<b>bold</b>")), "<b>bold</b>");
  auto c = read_system_clipboard();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mime, "text/html");
  EXPECT_EQ(c->data, "<b>bold</b>");
  // xclip serves its one type for a plain request too.
  EXPECT_EQ(c->plain_text, "<b>bold</b>");
  EXPECT_EQ(soon(read_primary_selection, std::optional<std::string>("<b>bold</b>")), "<b>bold</b>");
}

// Only the reported type changes, from application/rtf to text/rtf; the bytes come back as they
// were offered.
TEST_F(X11Clipboard, RtfOfferedAsApplicationRtfReadsAsTextRtf) {
  ASSERT_TRUE(tool({"xclip", "-selection", "clipboard", "-t", "application/rtf", "-i"}, "{\\rtf1 hi}"));
  ASSERT_EQ(soon([] { return xclip_out("application/rtf"); }, std::optional<std::string>("{\\rtf1 hi}")), "{\\rtf1 hi}");
  auto c = read_system_clipboard();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mime, "text/rtf");
  EXPECT_EQ(c->data, "{\\rtf1 hi}");
}

TEST_F(X11Clipboard, RemotePlaceholdersAreNeverWrittenOrRead) {
  write_system_clipboard("c3", "QFREMOT1 rest", "text/plain", {"text/plain"}, std::nullopt);
  EXPECT_FALSE(read_system_clipboard());
  // A refused write must leave no record either, or the text would count as this device's own copy
  // although it was never offered.
  EXPECT_FALSE(is_self_copied_content("QFREMOT1 rest"));
  // This text is put there by xclip itself, past the writer, so only the reader can refuse it.
  // Waiting until it is served rules out an empty clipboard as the reason.
  ASSERT_TRUE(tool({"xclip", "-selection", "clipboard", "-i"}, "QFREMOT1 other"));
  ASSERT_EQ(soon([] { return xclip_out("UTF8_STRING"); }, std::optional<std::string>("QFREMOT1 other")), "QFREMOT1 other");
  EXPECT_FALSE(read_system_clipboard());
}

TEST_F(X11Clipboard, JpegIsOfferedAsPng) {
  use_debian_python(tmp_.path() / "bin");
  auto jpeg = make_jpeg(3, 2);
  ASSERT_TRUE(jpeg) << "GdkPixbuf for /usr/bin/python3 is missing";
  write_system_clipboard("c4", *jpeg, "image/jpeg", {"image/jpeg"}, std::nullopt);
  // The expected string only tells the wait when to stop. The check below looks for image/png
  // alone, so further targets or another order do no harm.
  auto targets = soon([] { return xclip_out("TARGETS"); }, std::optional<std::string>("TARGETS\nimage/png\n"));
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("image/png"), std::string::npos) << *targets;
  auto c = read_system_clipboard();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mime, "image/png");
  EXPECT_TRUE(c->data.starts_with("\x89PNG\r\n\x1a\n"));
  // Both forms are remembered as our own.
  EXPECT_TRUE(is_self_copied_content(*jpeg));
  // A later read returns the PNG bytes, not the JPEG that was written. With only the JPEG
  // remembered, our own converted image would look like new content.
  EXPECT_TRUE(is_self_copied_content(c->data));
  // Images never reach the primary selection.
  EXPECT_FALSE(read_primary_selection());
}

// The text is exactly 15 bytes long, one short of the smallest image the reader takes.
TEST_F(X11Clipboard, ShortImagesAreSkipped) {
  ASSERT_TRUE(tool({"xclip", "-selection", "clipboard", "-t", "image/png", "-i"}, "fifteen bytes!!"));
  ASSERT_EQ(soon([] { return xclip_out("image/png"); }, std::optional<std::string>("fifteen bytes!!")), "fifteen bytes!!");
  auto c = read_system_clipboard();
  // The image read needs 16 bytes; the default read then takes the bytes,
  // which are no image.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mime, "text/plain");
  EXPECT_EQ(c->data, "fifteen bytes!!");
}

TEST_F(X11Clipboard, FilesGoOutAsGnomeListAndComeBackAsManifest) {
  auto dir = tmp_.path() / "docs";
  fs::create_directories(dir);
  std::ofstream(dir / "a b.txt") << "text";
  // Packed now and used further down: the same file goes out first as a path list and then as a
  // bundle that has to be unpacked.
  auto bundle = pack_selection_files({dir / "a b.txt"});
  ASSERT_TRUE(bundle.ok());

  put_file_list_on_clipboard({dir / "a b.txt"}, std::nullopt);
  // The list is the word "copy", a newline and a file URI, in which the space of "a b.txt" becomes
  // %20. The primary selection gets the bare path with the space kept.
  const std::string gnome = "copy\nfile://" + dir.string() + "/a%20b.txt";
  EXPECT_EQ(soon([] { return xclip_out("x-special/gnome-copied-files"); }, std::optional<std::string>(gnome)), gnome);
  const std::string plain = (dir / "a b.txt").string();
  EXPECT_EQ(soon([] { return xclip_out("UTF8_STRING", "primary"); }, std::optional<std::string>(plain)), plain);
  auto c = read_system_clipboard();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mime, "application/x-quillfern-files");
  // The path list is turned into a manifest on reading. Only its start is compared, up to the tab
  // after the name.
  EXPECT_TRUE(c->data.starts_with("QFMETA1\n4\n4\ta b.txt\t"));

  // A bundle clip is unpacked into the clip's own folder first.
  write_system_clipboard("bundle-1", bundle->bytes, "application/x-quillfern-files", {}, std::nullopt);
  std::optional<std::string> list;
  // The first list is served until the new owner takes over, so the wait is for a list that
  // differs from it. The assignment inside the condition keeps the last value for the checks
  // below.
  eventually([&] { return (list = xclip_out("x-special/gnome-copied-files")) && *list != gnome; });
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->starts_with("copy\nfile://" + (tmp_.path() / "runtime" / "files" / "bundle-1").string()))
      << *list;
  EXPECT_TRUE(list->ends_with("/a%20b.txt"));

  // A files clip that does not unpack offers nothing: its container is not
  // saved as an opaque file for the clipboard.
  write_system_clipboard("broken-1", "QFFILES1junk", "application/x-quillfern-files", {}, std::nullopt);
  EXPECT_FALSE(fs::exists(tmp_.path() / "runtime" / "files" / "broken-1" / "quillfern-broken-1.bin"));
  // The list of bundle-1 is still served, so the failed write did not replace or clear what was
  // there.
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), list);
}

// With no existing file behind the URI there is nothing to build a manifest from, so the list
// keeps its own type and its bytes, the line ending included.
TEST_F(X11Clipboard, FileListsWhosePathsAreGoneStayText) {
  ASSERT_TRUE(tool({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i"}, "file:///no/such/file\r\n"));
  ASSERT_TRUE(soon([] { return xclip_out("text/uri-list"); }, std::optional<std::string>("file:///no/such/file\r\n")));
  auto c = read_system_clipboard();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mime, "text/uri-list");
  EXPECT_EQ(c->data, "file:///no/such/file\r\n");
}

// A type with no clipboard form of its own is saved under files/<clip id> in the runtime directory
// and offered as a file list. The x-qf-file entry among the offered types gives the file its name.
TEST_F(X11Clipboard, OtherContentIsHandedOverAsAFile) {
  write_system_clipboard("pdf-clip-42", "%PDF-1.4 body", "application/pdf",
                         {"application/pdf", "x-qf-file:report.pdf"}, std::nullopt);
  auto path = tmp_.path() / "runtime" / "files" / "pdf-clip-42" / "report.pdf";
  const std::string want = "copy\nfile://" + path.string();
  EXPECT_EQ(soon([] { return xclip_out("x-special/gnome-copied-files"); }, std::optional<std::string>(want)), want);
  std::ifstream in(path);
  std::string body;
  std::getline(in, body);
  EXPECT_EQ(body, "%PDF-1.4 body");
}

// Unlike a JPEG, an SVG is not converted to PNG, and unlike a PDF it is not handed over as a file.
TEST_F(X11Clipboard, SvgIsWrittenWithItsOwnType) {
  write_system_clipboard("svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml", {"image/svg+xml"},
                         std::nullopt);
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
  EXPECT_EQ(soon([] { return xclip_out("image/svg+xml"); }, std::optional<std::string>(svg)), svg);
}

TEST_F(X11Clipboard, ClearEmptiesTheClipboard) {
  write_system_clipboard("c5", "to be cleared", "text/plain", {"text/plain"}, std::nullopt);
  // The text must be seen first: a clipboard that was still empty would pass the checks after the
  // clear without proving anything.
  ASSERT_EQ(soon([] { return xclip_out("UTF8_STRING"); }, std::optional<std::string>("to be cleared")),
            "to be cleared");
  clear_system_clipboard();
  // The empty xclip owner of the clear may still come up after xsel's
  // clear; either way nothing is left to read.
  EXPECT_TRUE(eventually([] { return tool({"xclip", "-selection", "clipboard", "-o"}).value_or("").empty(); }));
  EXPECT_FALSE(read_system_clipboard());
}

TEST_F(X11Clipboard, PasswordManagerMarkerIsSensitive) {
  // The offered type is what marks the clipboard. The ordinary write below replaces this owner,
  // and the marker goes with it.
  ASSERT_TRUE(tool({"xclip", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint", "-i"}, "secret"));
  EXPECT_TRUE(soon(is_clipboard_sensitive, true));
  write_system_clipboard("c6", "ordinary", "text/plain", {"text/plain"}, std::nullopt);
  EXPECT_FALSE(soon(is_clipboard_sensitive, false));
  // The variable's list falls through to the real clipboard when it finds nothing.
  ::setenv("QUILLFERN_TEST_SENSITIVE_CLIPBOARD", "text/plain", 1);
  EXPECT_FALSE(is_clipboard_sensitive());
}

// Saving the file and remembering the content come before the step that needs a display, so both
// must happen even though nothing can be offered.
TEST(NoDisplay, EarlierStepsStillTakePlace) {
  TempDir tmp;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("QUILLFERN_CONFIG_DIR", (tmp.path() / "config").c_str(), 1);
  ::setenv("QUILLFERN_RUNTIME_DIR", (tmp.path() / "runtime").c_str(), 1);
  write_system_clipboard("doc-7", "%PDF-1.4", "application/pdf", {"application/pdf"}, std::nullopt);
  // Without an x-qf-file entry the name is built from the clip id and an extension for the type:
  // doc-7 and application/pdf give quillfern-doc-7.pdf.
  EXPECT_TRUE(fs::exists(tmp.path() / "runtime" / "files" / "doc-7" / "quillfern-doc-7.pdf"));
  EXPECT_TRUE(is_self_copied_content("%PDF-1.4"));
  EXPECT_FALSE(read_system_clipboard());
  EXPECT_FALSE(read_primary_selection());
}

TEST(ClipboardTool, HungToolIsKilledAt750msAndReaped) {
  TempDir tmp;
  auto bin = tmp.path() / "bin";
  fs::create_directories(bin);
  {
    // The inner scope closes the stream before the script is run: the text is then flushed, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream f(bin / "xclip");
    // With exec the shell becomes the sleep, so killing the child ends the sleep too instead of
    // leaving it behind as a grandchild.
    f << "#!/bin/sh\nexec sleep 30\n";
  }
  fs::permissions(bin / "xclip", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("DISPLAY", ":0", 1);
  ::unsetenv("WAYLAND_DISPLAY");

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_clipboard_tool("xclip", {"-o"}));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 10 ms of slack under the 750 ms limit; the upper one is far below the
  // script's 30 s.
  EXPECT_GE(took, std::chrono::milliseconds(740));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Listing and default read both time out: nothing, in about 1.5 s.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_system_clipboard());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  // No child is left behind, not even as a zombie.
  EXPECT_TRUE(eventually([] { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
}

}  // namespace
}  // namespace qf
