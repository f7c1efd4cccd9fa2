#pragma once
// The cells of the zenity clip lists (exposed for tests).

#include <cstdint>
#include <string>

namespace qf::dialogs {

// "just now", "{}s ago", "{}m ago", "{}h ago", "{}d ago" for an age in ms.
std::string format_age(int64_t age_ms);
// "{} B", "{:.1} KB", "{:.1} MB", "{:.2} GB".
std::string format_size(uint64_t bytes);
// The list limit W from mru_limit: 0 counts as 10, at most 100.
size_t list_limit(uint64_t mru_limit);

}  // namespace qf::dialogs
