#include <string>
#include <vector>

#include "cli/dispatch/run_cli.hpp"
#include "core/runtime/entry.hpp"

int main(int argc, char** argv) {
  qf::rt::guard_standard_fds_and_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  return qf::rt::main_entry([args = std::move(args)]() mutable { return qf::run_cli(std::move(args)); });
}
