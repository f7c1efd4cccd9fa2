// The browser's loop on a real pseudo-terminal: a forked child runs it on a
// vault while the test types keys and reads what it draws.
#include "cli/interactive_history/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/base/clock.hpp"
#include "core/vault/index.hpp"
#include "core/vault/references.hpp"
#include "core/vault/store.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Each test starts the browser in a child, waits for text it draws, types, and waits again;
// finish() then reaps the child and returns its answer. Waiting before typing keeps keys from
// arriving before the browser is ready for them.
class BrowserPty : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/qf-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUILLFERN_CONFIG_DIR", (root_ / "config").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    auto p = vault::prepare_vault_paths("default");
    ASSERT_TRUE(p.ok());
    paths_ = *p;
    // Gives the clips times one second apart, so newest first is a fixed order: clip 12 is row 1
    // and clip 1 is row 12.
    for (int i = 1; i <= 12; ++i) {
      int64_t at = 1'700'000'000'000 + i * 1000;
      ScopedTestClock clock([at] { return at; });
      ASSERT_TRUE(vault::store_clip_in_vault(paths_, "clip " + std::to_string(i), "text/plain", false, std::nullopt, {}).ok());
    }
  }
  void TearDown() override {
    // child_ is set back to -1 once a test has reaped it. Without that, the kill could hit a
    // process that has since been given the same number.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The child runs the browser with every stream on the terminal and writes
  // its answer to `answer_path`.
  void start(bool pinned_only = false) {
    // 24 rows leave 16 for clips, so all twelve fit on one page.
    struct winsize ws{24, 80, 0, 0};
    answer_ = root_ / "answer";
    child_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      auto clips = vault::list_vault_clips_newest_first(paths_);
      auto r = browse_history_tui(paths_, "default", *clips, pinned_only, std::nullopt, BrowserHooks{});
      FILE* f = std::fopen(answer_.c_str(), "w");
      if (!r) std::fprintf(f, "error: %s", r.error().message.c_str());
      else if (*r) std::fprintf(f, "chose %s", (*r)->c_str());
      else std::fprintf(f, "nothing");
      // Closing flushes the answer, which _exit would not do. _exit in turn keeps the child from
      // running the test program's own exit handlers and remaining tests.
      std::fclose(f);
      ::_exit(0);
    }
  }

  // Reads until `text` has been drawn (since the last call).
  bool wait_for(const std::string& text, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      // The search starts behind the last match, so text from an earlier frame cannot satisfy a
      // later wait. seen_ keeps everything for the failure message.
      size_t at = seen_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      struct pollfd p{master_, POLLIN, 0};
      // The short poll brings the loop back to its deadline even when the child draws nothing.
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        // On Linux, reading the master fails once the child's side is closed. Text read before
        // that has already been searched.
        if (n <= 0) return false;
        seen_.append(buf, static_cast<size_t>(n));
      }
    }
    return false;
  }

  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }

  std::string finish() {
    int status = 0;
    // Blocks without a time limit, so call it only once the browser is on its way out.
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    child_ = -1;
    FILE* f = std::fopen(answer_.c_str(), "r");
    if (!f) return "<no answer>";
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
  }

  // The counter as the frame draws it, numbers in bold. It changes with each move, which makes it
  // the sign that a key was handled.
  static std::string status(int sel, int n) {
    return "Clip \x1b[1m" + std::to_string(sel) + "\x1b[0m of \x1b[1m" + std::to_string(n) + "\x1b[0m";
  }

  fs::path root_, answer_;
  vault::VaultPaths paths_;
  pid_t child_ = -1;
  int master_ = -1;
  std::string seen_;
  size_t consumed_ = 0;
};

TEST_F(BrowserPty, UpDeleteEnterPastesTheHighlightedClip) {
  start();
  ASSERT_TRUE(wait_for("\x1b[?1049h")) << seen_;
  ASSERT_TRUE(wait_for(status(1, 12) + " (0 pinned) │ Page \x1b[1m1\x1b[0m/\x1b[1m1\x1b[0m │ Per Page: 16")) << seen_;
  // Up from the first row wraps to the last, so this reaches clip 1 in one key.
  type("\x1b[A");
  ASSERT_TRUE(wait_for(status(12, 12))) << seen_;
  // The Delete key's sequence. It removes row 12, and the highlight falls back to the new last
  // row, 11.
  type("\x1b[3~");
  ASSERT_TRUE(wait_for(status(11, 11))) << seen_;
  type("\r");
  // Cursor shown and alternate screen left, in that order.
  ASSERT_TRUE(wait_for("\x1b[?25h\x1b[?1049l")) << seen_;
  auto answer = finish();
  auto clips = vault::list_vault_clips_newest_first(paths_);
  ASSERT_EQ(clips->size(), 11u);
  EXPECT_EQ(answer, "chose " + clips->back().clip_id);  // "clip 2", now the oldest
}

TEST_F(BrowserPty, PinDigitsAndAChangeFromElsewhere) {
  start();
  ASSERT_TRUE(wait_for(status(1, 12))) << seen_;
  type("p");
  ASSERT_TRUE(wait_for("(1 pinned)")) << seen_;
  // A clip stored by another process appears without a key press, and the
  // highlight stays on the clip it was on.
  ASSERT_TRUE(vault::store_clip_in_vault(paths_, "late arrival", "text/plain", false, std::nullopt, {}).ok());
  // Stored with the real clock, the new clip is newer than the others and takes row 1. The
  // highlighted clip moves from row 1 to row 2.
  ASSERT_TRUE(wait_for(status(2, 13))) << seen_;
  // A digit chooses its row at once, without Enter.
  type("3");
  ASSERT_TRUE(wait_for("\x1b[?1049l")) << seen_;
  auto answer = finish();
  auto clips = vault::list_vault_clips_newest_first(paths_);
  EXPECT_EQ(answer, "chose " + (*clips)[2].clip_id);
  EXPECT_TRUE((*clips)[1].is_pinned);
}

TEST_F(BrowserPty, LoneEscapeAndHangUpQuit) {
  start();
  ASSERT_TRUE(wait_for(status(1, 12))) << seen_;
  // This byte also begins the arrow and Delete sequences, so the browser has to settle that
  // nothing follows it.
  type("\x1b");
  ASSERT_TRUE(wait_for("\x1b[?1049l")) << seen_;
  EXPECT_EQ(finish(), "nothing");

  // A second browser runs in the same test; text drawn by the first must not satisfy its waits.
  seen_.clear();
  consumed_ = 0;
  ::close(master_);
  master_ = -1;
  start();
  ASSERT_TRUE(wait_for(status(1, 12))) << seen_;
  // The terminal goes away: the browser ends as Quit does, without spinning.
  ::close(master_);
  master_ = -1;
  // The child still writes an answer after the hang-up, so it left through its normal return and
  // was not killed.
  EXPECT_EQ(finish(), "nothing");
}

TEST_F(BrowserPty, TerminationSignalRestoresTheTerminal) {
  start();
  ASSERT_TRUE(wait_for(status(1, 12))) << seen_;
  struct termios raw;
  // On Linux the master reports the settings of the terminal the child is using.
  ASSERT_EQ(::tcgetattr(master_, &raw), 0);
  EXPECT_EQ(raw.c_lflag & ICANON, 0u);
  ::kill(child_, SIGTERM);
  ASSERT_TRUE(wait_for("\x1b[?25h\x1b[?1049l")) << seen_;
  int status = 0;
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);
  child_ = -1;
  // The parent must see death by SIGTERM, not an ordinary exit, although the terminal was restored
  // first.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  struct termios after;
  ASSERT_EQ(::tcgetattr(master_, &after), 0);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
}

}  // namespace
}  // namespace qf
