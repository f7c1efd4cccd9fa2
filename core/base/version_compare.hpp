#pragma once
// The one comparison of program versions: only the numeric parts of a text
// count ("v0.14.0", "1.2.3-rc.1", "0.13"), missing parts are zeros. Here,
// below every layer, because the command line's peer refresh compares the
// versions peers report as the daemon does.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

std::vector<uint64_t> version_numbers(std::string_view text);

// True exactly when `candidate` is strictly newer than `baseline`. Never fails.
bool compare_versions(std::string_view candidate, std::string_view baseline);

// A version as people read it, whatever a peer or manifest wrote: "v" and
// the trimmed text without the "v"s it may already begin with ("0.14.0" and
// "v0.14.0" are both "v0.14.0"); nothing for blank text.
std::string version_label(std::string_view version);

}  // namespace qf
