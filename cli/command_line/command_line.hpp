#pragma once
// The one entry the process calls: parse the (already rewritten) argument
// list into a `Cli`, or say what to print and with which exit status.

#include <optional>
#include <string>
#include <vector>

#include "cli/command_line/records.hpp"

namespace qf::cli {

struct ParseOutcome {
  std::optional<Cli> cli;  // set when a command is to run
  std::string text;        // otherwise: help, version or an error with usage
  bool to_stderr = false;
  int status = 0;  // 0 for help and version, 2 for errors
};

// argv[0] is the program path; the usage lines name its file name.
ParseOutcome parse_command_line(const std::vector<std::string>& argv);

// "copy", "history pin", "mesh create": the canonical names of the command
// a record stands for.
std::string command_path(const Cli& cli);

}  // namespace qf::cli
