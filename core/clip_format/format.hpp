#pragma once
// How clip ages and sizes read to people, and the markers a clip's MIME list
// carries after its primary type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// "just now", "12s ago", "5m ago", "23h ago", "3d ago" (truncating).
std::string format_relative_age(int64_t age_ms);
// "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB", "1.00 GB" (1024-based).
std::string format_byte_size(uint64_t bytes);

// The trimmed rest of the first entry after the primary type that begins with
// `prefix` (byte-exact) and has a non-blank rest.
std::optional<std::string> find_payload_marker_value(const std::vector<std::string>& mime_types,
                                                     std::string_view prefix);

}  // namespace qf
