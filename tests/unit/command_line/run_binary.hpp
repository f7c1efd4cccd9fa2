#pragma once
// Runs the built quillfern as a user would and captures what it printed on
// each stream. Test-only: no shell, a time-out, and the child always reaped.

#include <string>
#include <vector>

namespace qf::cli::testing {

struct Run {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

enum class Stdin { kNull, kTerminal };

// `argv0` is what the program sees as its name; the file run is QF_BINARY.
// With Stdin::kTerminal, standard input and output are a pseudo-terminal and
// standard error stays a pipe, so the two streams can still be told apart.
Run run_quillfern(const std::vector<std::string>& args, Stdin in = Stdin::kNull,
                  const std::string& argv0 = QF_BINARY);

}  // namespace qf::cli::testing
