#pragma once
// The full-screen terminal view of one mesh's clips that `history` opens on a
// terminal: move, page, pin, delete, and pick a clip to paste.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"

namespace qf {

struct BrowserHooks {
  // The search filter of the history listing, applied again when the index
  // changes on disk; unset when there is no search term.
  std::function<bool(const vault::StoredClipEntry&)> matches_search;
  // Where the pin and delete hand-offs to peers run; without it they are skipped.
  std::optional<asio::any_io_executor> executor;
};

// The chosen clip's id, nothing when the user quits (or the list empties),
// or an error of the terminal. Draws on standard error, reads standard input
// byte by byte, and leaves standard output alone. `search` is the term as
// typed, shown in the title.
Result<std::optional<std::string>> browse_history_tui(const vault::VaultPaths& paths, std::string_view mesh,
                                                      std::vector<vault::StoredClipEntry> clips, bool pinned_only,
                                                      const std::optional<std::string>& search,
                                                      const BrowserHooks& hooks);

// Tells the mesh's peers about a clip whose pin changed.
rt::Task<void> announce_changed_clip_task(vault::StoredClipEntry entry, std::string mesh);

}  // namespace qf
