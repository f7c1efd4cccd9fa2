#pragma once
// Environment variables are read again at every call, so a changed variable
// takes effect at the next call.

#include <optional>
#include <string>

namespace qf {

// The raw value when set (possibly empty).
std::optional<std::string> env_raw(const char* name);
// The trimmed value when the variable counts: set, valid UTF-8, not blank.
std::optional<std::string> env_counts(const char* name);
// Set at all, even to an empty value.
bool env_is_set(const char* name);

}  // namespace qf
