#pragma once
// Fixed-width cells of the history table and browser. Widths count Unicode
// scalar values, not display columns, so that a row's layout does not depend
// on what the terminal thinks of emoji widths.

#include <cstddef>
#include <string>
#include <string_view>

namespace qf {

std::string pad_right(std::string_view s, size_t width);
std::string pad_left(std::string_view s, size_t width);
// Extra space goes to the right when it does not split evenly.
std::string pad_center(std::string_view s, size_t width);
// The first `n` characters.
std::string first_chars(std::string_view s, size_t n);
// `s` repeated n times.
std::string repeat(std::string_view s, size_t n);

}  // namespace qf
