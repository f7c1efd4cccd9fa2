#pragma once
// Standard output for what a command produces, standard error for status
// lines (best effort).

#include <unistd.h>

#include <string_view>

#include "core/base/fs.hpp"

namespace qf::peer_output {

inline Status to_stdout(std::string_view text) { return write_all_fd(STDOUT_FILENO, text); }
inline void to_stderr(std::string_view text) { (void)write_all_fd(STDERR_FILENO, text); }

}  // namespace qf::peer_output
