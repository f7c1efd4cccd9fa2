#pragma once
// Small text rules of an answer's header block, shared by the answer parsers
// and the reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::peer_http_detail {

// LF-separated lines, one CR before each LF removed.
std::vector<std::string_view> header_lines(std::string_view block);
// Blanks, tabs, CR and LF off both ends.
std::string_view trim_ws(std::string_view s);
// Unsigned digits of `base` (10 or 16) with an optional leading "+";
// nothing for anything else or a value beyond 64 bits.
std::optional<uint64_t> parse_number(std::string_view s, int base);
// The largest readable Content-Length of the head; 0 when there is none.
uint64_t largest_declared_length(std::string_view head);

}  // namespace qf::peer_http_detail
