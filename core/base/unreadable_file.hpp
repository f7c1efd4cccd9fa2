#pragma once
// A file of ours that could not be read, said where a run goes on without it.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

// Writes "⚠️  <the error and its causes>; <what the run does without the
// file>.\n" to standard error, once per process for the same failure: a
// command says it once however often it reads the file, and a daemon says it
// again only when the file fails in another way. Terminal controls in the
// text are neutralised.
void warn_unreadable_file(const Error& error, std::string_view consequence);

// The line itself, for tests.
std::string unreadable_file_line(const Error& error, std::string_view consequence);

}  // namespace qf
