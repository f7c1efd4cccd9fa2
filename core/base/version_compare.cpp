/*
 * Turns version texts into lists of numbers and compares those lists from the left.
 */
#include "core/base/version_compare.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/base/text.hpp"

namespace qf {

namespace {

std::optional<uint64_t> piece_value(std::string_view piece) {
  if (piece.empty() || !is_ascii_digits(piece)) return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : piece) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying that v * 10 + d still fits, so a piece too large for 64 bits counts
    // as no number instead of wrapping round.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::vector<uint64_t> version_numbers(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<uint64_t> out;
  while (true) {
    const size_t cut = text.find_first_of(".-+");
    // Pieces that are not all digits are dropped, not counted as zero: "v1.2.3-rc.1" gives 1, 2,
    // 3, 1.
    if (auto v = piece_value(text.substr(0, cut))) out.push_back(*v);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

bool compare_versions(std::string_view candidate, std::string_view baseline) {
  const auto a = version_numbers(candidate);
  const auto b = version_numbers(baseline);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // "0.13" is filled up to 0, 13, 0 and so equals "0.13.0"; neither is newer.
    const uint64_t x = i < a.size() ? a[i] : 0;
    const uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string version_label(std::string_view version) {
  version = trim(version);
  while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  // Trimmed again, since blanks may follow the "v": "v 0.14.0" becomes "v0.14.0".
  version = trim(version);
  if (version.empty()) return {};
  std::string label = "v";
  label += version;
  return label;
}

}  // namespace qf
