#include <csignal>
#include <string>
#include <vector>

#include "cli/command_line/command_line.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return qf::cli::run_without_dispatcher(std::vector<std::string>(argv, argv + argc));
}
