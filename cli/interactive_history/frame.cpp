/*
 * Turns the browser's state into page bounds, selection moves and the text of one frame, without
 * writing to the terminal or keeping anything between calls. Row numbers are indexes into the
 * whole clip list, not into the page. compute_layout must run with the current selection and count
 * before compose_frame, which uses the layout's first and end to index the clips without checking
 * them again.
 */
#include "cli/interactive_history/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/interactive_history/text_cells.hpp"
#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/clip_format/format.hpp"

namespace qf {

BrowserLayout compute_layout(size_t rows, size_t cols, size_t selected, size_t count) {
  if (rows == 0 || cols == 0) rows = 24, cols = 80;
  BrowserLayout l;
  // The lower bound of 60 also protects the unsigned subtractions in the frame: 60 - 39 leaves a
  // preview column of 21, so taking off 5 more cannot wrap round.
  l.width = std::max<size_t>(cols, 60);
  // Eight lines of a frame are not clip rows: title, blank, three borders, header, status and
  // help. 24 rows give 16 clips; 8 rows or fewer give 0 here instead of wrapping, which the clamp
  // lifts to 3.
  l.per_page = rows > 8 ? rows - 8 : 0;
  l.per_page = std::clamp<size_t>(l.per_page, 3, 50);
  l.page = selected / l.per_page;
  // Rounds up: 33 clips at 16 a page give 48 / 16 = 3 pages, and an empty list gives 0.
  l.pages = (count + l.per_page - 1) / l.per_page;
  l.first = l.page * l.per_page;
  l.end = std::min(l.first + l.per_page, count);
  return l;
}

// Single steps wrap round the ends of the list, while page moves stop at them. With 20 clips and
// 16 a page, page down from 10 gives 19, and down from 19 gives 0.
size_t move_selection(BrowserAction action, size_t selected, size_t count, size_t per_page) {
  if (count == 0) return 0;
  size_t last = count - 1;
  switch (action) {
    case BrowserAction::kUp: return selected == 0 ? last : selected - 1;
    case BrowserAction::kDown: return selected >= last ? 0 : selected + 1;
    case BrowserAction::kLeft:
    case BrowserAction::kPageUp: return selected >= per_page ? selected - per_page : 0;
    case BrowserAction::kRight:
    case BrowserAction::kPageDown: return std::min(selected + per_page, last);
    case BrowserAction::kHome: return 0;
    case BrowserAction::kEnd: return last;
    default: return selected;
  }
}

std::optional<size_t> digit_target(int digit, size_t first, size_t count) {
  // On a page starting at 16, digit 3 gives row 18 and digit 0 gives row 25.
  size_t pos = first + (digit == 0 ? 9 : static_cast<size_t>(digit) - 1);
  if (pos < count) return pos;
  return std::nullopt;
}

namespace {

// Each frame is drawn over the last, so the rest of the line is erased to remove a longer
// predecessor. The carriage return is needed because raw mode turns off the newline translation.
constexpr std::string_view kLineEnd = "\x1b[K\r\n";
// Room for the longest size with a space on each side (" 1023.9 MB "); the
// preview takes what the fixed columns leave.
constexpr size_t kSizeWidth = 11;
// 39 in all: cells of 6, 11, 11 and 5 plus six vertical bars. The preview gets the rest, so a row
// adds up to the full width.
constexpr size_t kFixedWidth = 36 + kSizeWidth - 8;

std::string border(size_t w, std::string_view l, std::string_view m, std::string_view r) {
  std::string s(l);
  s += repeat("─", 6);
  s += m;
  s += repeat("─", w - kFixedWidth);
  s += m;
  s += repeat("─", 11);
  s += m;
  s += repeat("─", kSizeWidth);
  s += m;
  s += repeat("─", 5);
  s += r;
  s += kLineEnd;
  return s;
}

}  // namespace

std::string compose_frame(const FrameInput& in) {
  const auto& clips = *in.clips;
  const BrowserLayout& l = in.layout;
  const size_t w = l.width;
  std::string f;
  f.reserve(4096);
  // Asks the terminal to hold its display until the closing sequence, then moves the cursor home
  // without clearing, which avoids flicker.
  f += "\x1b[?2026h\x1b[H";
  f += "\x1b[1;36mQuillFern Clipboard Vault\x1b[0m — Mesh: \x1b[1;32m";
  f += sanitize_for_terminal(in.mesh);
  f += "\x1b[0m";
  if (in.pinned_only) f += " \x1b[1;33m[Pinned Only]\x1b[0m";
  if (in.search && *in.search) f += fmt::format(" [Filter: \x1b[1;33m{}\x1b[0m]", sanitize_for_terminal(**in.search));
  f += "\x1b[K\r\n\x1b[K\r\n";
  f += border(w, "╭", "┬", "╮");
  f += "│" + pad_center("  #   ", 6) + "│" + pad_right(" Preview", w - kFixedWidth) + "│" + pad_center(" Created ", 11) + "│" +
       pad_center("Size", kSizeWidth) + "│" + pad_center(" Pin ", 5) + "│";
  f += kLineEnd;
  f += border(w, "├", "┼", "┤");
  for (size_t i = l.first; i < l.end; ++i) {
    const auto& c = clips[i];
    // Clip text from this device or a peer: nothing in it may steer the terminal.
    std::string preview = sanitize_for_terminal(in.preview(c));
    // At width 80 the column has 41 cells. A preview over 39 characters is cut to 36 plus the
    // dots, leaving a space on each side.
    if (utf8_length(preview) > w - kFixedWidth - 2) preview = first_chars(preview, w - kFixedWidth - 5) + "...";
    std::string row = "│" + pad_center(std::to_string(i + 1), 6) + "│" + pad_right(" " + preview, w - kFixedWidth) + "│" +
                      pad_center(format_relative_age(sat_sub(in.now_ms, c.timestamp_ms)), 11) + "│" +
                      pad_left(format_byte_size(c.payload_size_bytes) + " ", kSizeWidth) + "│" +
                      pad_center(c.is_pinned ? "★" : "-", 5) + "│";
    // Highlighting is added after padding, because the padding functions would count the escape
    // codes as visible characters.
    if (i == in.selected)
      f += "\x1b[7;1m" + row + "\x1b[0m";
    else
      f += row;
    f += kLineEnd;
  }
  f += border(w, "╰", "┴", "╯");
  size_t pinned = static_cast<size_t>(std::count_if(clips.begin(), clips.end(), [](const auto& c) { return c.is_pinned; }));
  f += fmt::format(
      "Clip \x1b[1m{}\x1b[0m of \x1b[1m{}\x1b[0m ({} pinned) │ Page \x1b[1m{}\x1b[0m/\x1b[1m{}\x1b[0m │ Per Page: {}",
      in.selected + 1, clips.size(), pinned, l.page + 1, l.pages, l.per_page);
  f += kLineEnd;
  // Erases whatever a taller earlier frame left below, and only then lets the terminal show the
  // result.
  f += "\x1b[2m[↑/↓] Select  [←/→] Page  [0-9] Quick Select  [p] Pin  [d/Del] Delete  [Enter] Paste  [Esc/q] "
       "Quit\x1b[0m\x1b[K\r\n\x1b[J\x1b[?2026l";
  return f;
}

}  // namespace qf
