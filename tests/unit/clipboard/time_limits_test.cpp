// Converters and window tools that hang are killed at 5 s and reaped.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/window.hpp"
#include "desktop/clipboard/writer.hpp"
#include "tool_helpers.hpp"

namespace qf {
namespace {

using namespace qf::testing;
namespace fs = std::filesystem;

// PATH holds only hanging stand-ins for the named programs.
void hang_programs(const fs::path& bin, std::initializer_list<const char*> names) {
  fs::create_directories(bin);
  for (auto* name : names) {
    // The temporary stream closes at the end of the statement, before the script is run. exec
    // turns the shell itself into the sleep, so killing that one process leaves no orphan, and the
    // absolute path is needed because PATH holds only this directory.
    std::ofstream(bin / name) << "#!/bin/sh\nexec /bin/sleep 60\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  ::setenv("PATH", bin.c_str(), 1);
}

template <class F>
std::chrono::milliseconds timed(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

bool no_children_left() {
  // waitpid gives 0 while a child still runs, so this polls until ECHILD reports that none is
  // left.
  return eventually([] { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; });
}

TEST(TimeLimits, HungConverterIsKilledAtFiveSeconds) {
  TempDir tmp;
  hang_programs(tmp.path() / "bin", {"python3"});  // magick, convert, ffmpeg: not found
  std::optional<std::string> png;
  auto took = timed([&] { png = convert_to_png("\xFF\xD8\xFF not really a jpeg"); });
  EXPECT_FALSE(png);
  // The lower bound shows that the tool really ran into the limit instead of failing at once; the
  // upper one lies far below the 60 s sleep.
  EXPECT_GE(took.count(), 4900);
  EXPECT_LT(took.count(), 7000);
  EXPECT_TRUE(no_children_left());
}

TEST(TimeLimits, HungWindowToolIsKilledAtFiveSeconds) {
  TempDir tmp;
  hang_programs(tmp.path() / "bin", {"xprop"});  // xwininfo: not found
  std::optional<std::string> d;
  auto took = timed([&] { d = describe_window("0x400001"); });
  EXPECT_FALSE(d);
  EXPECT_GE(took.count(), 4900);
  EXPECT_LT(took.count(), 7000);
  EXPECT_TRUE(no_children_left());
}

TEST(SensitiveContent, StoredAnywayKeepsNoPlainCompanion) {
  ClipboardContent c{"<b>pw</b>", "text/html", "pw"};
  // With false nothing changes. With true only the plain-text companion goes, and the main data
  // stays.
  drop_companion_if_sensitive(c, false);
  EXPECT_EQ(c.plain_text, "pw");
  drop_companion_if_sensitive(c, true);
  EXPECT_FALSE(c.plain_text);
  EXPECT_EQ(c.data, "<b>pw</b>");
}

}  // namespace
}  // namespace qf
