/*
 * Renders ages and byte counts as short text and finds prefixed entries in a MIME list.
 */
#include "core/clip_format/format.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace qf {

std::string format_relative_age(int64_t age_ms) {
  // A negative age also ends up here.
  if (age_ms < 1000) return "just now";
  if (age_ms < 60000) return fmt::format("{}s ago", age_ms / 1000);
  if (age_ms < 3600000) return fmt::format("{}m ago", age_ms / 60000);
  if (age_ms < 86400000) return fmt::format("{}h ago", age_ms / 3600000);
  return fmt::format("{}d ago", age_ms / 86400000);
}

std::string format_byte_size(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // The unit is chosen from the exact integer before rounding, so 1048575 bytes prints "1024.0
  // KB".
  if (bytes < 1048576) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", b / 1048576.0);
  return fmt::format("{:.2f} GB", b / 1073741824.0);
}

std::optional<std::string> find_payload_marker_value(const std::vector<std::string>& mime_types,
                                                     std::string_view prefix) {
  for (size_t i = 1; i < mime_types.size(); ++i) {
    std::string_view entry = mime_types[i];
    if (!entry.starts_with(prefix)) continue;
    auto rest = trim(entry.substr(prefix.size()));
    // A blank rest does not end the search; a later entry with the same prefix can still answer.
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace qf
