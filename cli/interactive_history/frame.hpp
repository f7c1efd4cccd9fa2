#pragma once
// The browser's page arithmetic, its navigation and the text of one frame.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/interactive_history/keys.hpp"
#include "core/vault/index.hpp"

namespace qf {

struct BrowserLayout {
  size_t width = 80;     // W: at least 60
  size_t per_page = 16;  // rows - 8, within 3..50
  size_t page = 0;       // of the selected row
  size_t pages = 0;
  size_t first = 0;      // first row of the page
  size_t end = 0;        // one past its last row
};

// A terminal reporting 0 rows or columns counts as 24 x 80.
BrowserLayout compute_layout(size_t rows, size_t cols, size_t selected, size_t count);

// The new selection after a movement key; `selected` when `action` moves nothing.
size_t move_selection(BrowserAction action, size_t selected, size_t count, size_t per_page);

// The row a digit names on the page that starts at `first` (0 names the
// tenth), when that row exists.
std::optional<size_t> digit_target(int digit, size_t first, size_t count);

struct FrameInput {
  std::string_view mesh;
  bool pinned_only = false;
  const std::optional<std::string>* search = nullptr;
  const std::vector<vault::StoredClipEntry>* clips = nullptr;
  size_t selected = 0;
  BrowserLayout layout;
  int64_t now_ms = 0;
  // The clip's preview (at most 300 characters), rendered once per id.
  std::function<std::string(const vault::StoredClipEntry&)> preview;
};

std::string compose_frame(const FrameInput& in);

}  // namespace qf
