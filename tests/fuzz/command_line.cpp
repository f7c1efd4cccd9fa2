// Any argument list must end in a record or in a printout with status 0 or 2,
// never in a crash; an accepted list must also name its command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Words are separated by NUL bytes, as in a process's argument block.
  std::vector<std::string> argv = {"quillfern"};
  std::string word;
  for (size_t i = 0; i < size && argv.size() < 64; ++i) {
    if (data[i] == 0) {
      argv.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) argv.push_back(word);
  qf::cli::ParseOutcome out = qf::cli::parse_command_line(argv);
  if (out.cli) {
    if (qf::cli::command_path(*out.cli).empty()) std::abort();
  } else if (out.status != 0 && out.status != 2) {
    std::abort();
  }
  return 0;
}
