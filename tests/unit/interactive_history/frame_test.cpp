/*
 * Checks how the history browser lays out and draws its screen, without a terminal. The layout
 * tests feed sizes and selections to pure functions and compare the numbers. The frame tests put
 * clips, a search and a computed layout into a FrameInput, compose one string and split it into
 * lines to compare. Widths are counted in characters, not bytes, because borders and stars take
 * several bytes each.
 */
#include "cli/interactive_history/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/interactive_history/text_cells.hpp"
#include "core/base/text.hpp"

namespace qf {
namespace {

using A = BrowserAction;

TEST(BrowserLayout, RowsPerPageAndWidth) {
  struct Case {
    size_t rows, cols, per_page, width;
  };
  // Eight rows go to the surroundings and the rest is held between 3 and 50: 20 gives 12, 5 gives
  // 3, 100 gives 50. A size of 0 counts as unknown and falls back to 24 rows or 80 columns. The
  // width does not go below 60.
  for (const auto& c : std::vector<Case>{
           {20, 80, 12, 80}, {5, 80, 3, 60 + 20}, {100, 80, 50, 80}, {24, 40, 16, 60}, {0, 0, 16, 80}, {24, 0, 16, 80}}) {
    auto l = compute_layout(c.rows, c.cols, 0, 10);
    EXPECT_EQ(l.per_page, c.per_page) << c.rows << "x" << c.cols;
    EXPECT_EQ(l.width, c.width) << c.rows << "x" << c.cols;
  }
  // Selection 14 with ten rows a page lies on page index 1, counted from 0, which covers clips 10
  // to 19; end is one past the last.
  auto l = compute_layout(18, 80, 14, 25);  // 10 per page
  EXPECT_EQ(l.page, 1u);
  EXPECT_EQ(l.pages, 3u);
  EXPECT_EQ(l.first, 10u);
  EXPECT_EQ(l.end, 20u);
}

TEST(BrowserLayout, MovementWrapsAndClamps) {
  struct Case {
    A action;
    size_t from, to;
  };
  // Twelve clips in steps of five. Single steps wrap, so Down from 11 gives 0, while page steps
  // stop at the ends, so PageDown from 10 gives 11. An action that is no movement leaves the
  // selection alone.
  for (const auto& c : std::vector<Case>{{A::kUp, 0, 11},      {A::kDown, 11, 0},     {A::kDown, 3, 4},
                                         {A::kPageDown, 10, 11}, {A::kRight, 0, 5},     {A::kPageUp, 3, 0},
                                         {A::kLeft, 7, 2},       {A::kHome, 7, 0},      {A::kEnd, 2, 11},
                                         {A::kPin, 4, 4}}) {
    EXPECT_EQ(move_selection(c.action, c.from, 12, 5), c.to) << static_cast<int>(c.action) << " from " << c.from;
  }
}

TEST(BrowserLayout, DigitsNameRowsFromTheFirstRowOfThePage) {
  EXPECT_EQ(digit_target(1, 10, 30), 10u);
  // Digit 0 stands for the tenth row, so from row 10 it names 10 + 9 = 19.
  EXPECT_EQ(digit_target(0, 10, 30), 19u);
  EXPECT_EQ(digit_target(5, 0, 30), 4u);  // beyond a 3-row page is fine
  // Digit 9 would be index 8, past the last of five clips.
  EXPECT_EQ(digit_target(9, 0, 5), std::nullopt);
}

std::vector<std::string> frame_lines(const std::string& frame) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = frame.find("\r\n", at)) != std::string::npos; at = nl + 2) lines.push_back(frame.substr(at, nl - at));
  // What follows the last line break counts as a line too; in a frame that is the closing
  // sequences.
  lines.push_back(frame.substr(at));
  return lines;
}

TEST(BrowserFrame, LayoutOfAnEightyColumnFrame) {
  std::vector<vault::StoredClipEntry> clips(12);
  for (size_t i = 0; i < clips.size(); ++i) {
    clips[i].clip_id = "id" + std::to_string(i);
    clips[i].timestamp_ms = 1'000'000;
    clips[i].payload_size_bytes = 2048;
  }
  clips[1].is_pinned = true;
  clips[2].payload_size_bytes = 1'073'636'966;  // "1023.9 MB", the longest size
  // A named variable, because the frame input keeps its address; it has to live until
  // compose_frame returns.
  std::optional<std::string> search = "Foo";
  FrameInput in;
  in.mesh = "default";
  in.search = &search;
  in.clips = &clips;
  in.selected = 1;
  in.layout = compute_layout(24, 80, 1, clips.size());
  in.now_ms = 1'000'000 + 5'000;
  in.preview = [](const vault::StoredClipEntry& c) {
    return c.clip_id == "id0" ? std::string(100, 'x') : "short ★ text";
  };
  auto lines = frame_lines(compose_frame(in));
  // Five lines come before the rows: title, a second line, top border, headings and separator.
  // Four follow them: bottom border, counter, one more line and the closing sequences.
  ASSERT_EQ(lines.size(), 5u + 12 + 4);
  // The frame opens a synchronized update and moves the cursor home; the last line clears what is
  // below and ends the update.
  EXPECT_EQ(lines[0], "\x1b[?2026h\x1b[H\x1b[1;36mQuillFern Clipboard Vault\x1b[0m — Mesh: \x1b[1;32mdefault\x1b[0m"
                      " [Filter: \x1b[1;33mFoo\x1b[0m]\x1b[K");
  EXPECT_EQ(lines[2], "╭──────┬" + repeat("─", 41) + "┬───────────┬───────────┬─────╮\x1b[K");
  EXPECT_EQ(lines[3], "│  #   │ Preview" + std::string(33, ' ') + "│  Created  │   Size    │ Pin │\x1b[K");
  // A long preview keeps W - 44 characters and "...".
  EXPECT_EQ(lines[5], "│  1   │ " + std::string(36, 'x') + "... │  5s ago   │    2.0 KB │  -  │\x1b[K");
  // Reverse video spans the whole selected row and is reset before the line is cleared to its end.
  EXPECT_EQ(lines[6], "\x1b[7;1m│  2   │ short ★ text" + std::string(28, ' ') + "│  5s ago   │    2.0 KB │  ★  │\x1b[0m\x1b[K");
  EXPECT_EQ(lines[7], "│  3   │ short ★ text" + std::string(28, ' ') + "│  5s ago   │ 1023.9 MB │  -  │\x1b[K");
  for (size_t i = 2; i <= 17; ++i)
    EXPECT_EQ(utf8_length(lines[i].substr(0, lines[i].find("\x1b[K"))) - (i == 6 ? 10 : 0), 80u) << i;
  EXPECT_EQ(lines[18], "Clip \x1b[1m2\x1b[0m of \x1b[1m12\x1b[0m (1 pinned) │ Page \x1b[1m1\x1b[0m/\x1b[1m1\x1b[0m │ Per Page: 16\x1b[K");
  EXPECT_THAT(lines[19], ::testing::EndsWith("\x1b[0m\x1b[K"));
  EXPECT_EQ(lines[20], "\x1b[J\x1b[?2026l");
}

TEST(BrowserFrame, ClipTextCannotSteerTheTerminal) {
  std::vector<vault::StoredClipEntry> clips(1);
  clips[0].clip_id = "hostile";
  std::optional<std::string> search = "\x1b[2J";
  FrameInput in;
  in.mesh = "m\x07";
  in.search = &search;
  in.clips = &clips;
  in.layout = compute_layout(24, 80, 0, clips.size());
  // A window title sequence, the single-character form of the control introducer, and a colour
  // change.
  in.preview = [](const vault::StoredClipEntry&) { return std::string("\x1b]0;owned\x07 \u009b2J \x1b[31mred"); };
  auto lines = frame_lines(compose_frame(in));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("Mesh: \x1b[1;32mm\uFFFD\x1b[0m [Filter: \x1b[1;33m\uFFFD[2J\x1b[0m]"));
  // Each control character turns into one U+FFFD and the rest stays as plain text. The fields left
  // at their defaults give the highlighted row 1, "just now" and 0 B.
  EXPECT_EQ(lines[5], "\x1b[7;1m│  1   │ \uFFFD]0;owned\uFFFD \uFFFD2J \uFFFD[31mred" + std::string(17, ' ') +
                          "│ just now  │       0 B │  -  │\x1b[0m\x1b[K");
  // The frame's own sequences are the only ones left.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\x07'), std::string::npos) << l;
    EXPECT_EQ(l.find("\u009b"), std::string::npos) << l;
  }
}

TEST(TextCells, PaddingCountsCharacters) {
  // Five spare cells split into two on the left and three on the right; the odd one goes right.
  EXPECT_EQ(pad_center("1", 6), "  1   ");
  EXPECT_EQ(pad_center("★", 5), "  ★  ");
  EXPECT_EQ(pad_left("1.0 KB", 8), "  1.0 KB");
  EXPECT_EQ(pad_right("é", 3), "é  ");
  // Padding never cuts, so text that may be too long has to go through first_chars first.
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
  EXPECT_EQ(first_chars("héllo", 2), "hé");
}

}  // namespace
}  // namespace qf
