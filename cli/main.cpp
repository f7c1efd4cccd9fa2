#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/dispatch/run_cli.hpp"
#include "core/runtime/entry.hpp"

int main(int argc, char** argv) {
  qf::rt::guard_standard_fds_and_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  const int code = qf::rt::main_entry([args = std::move(args)]() mutable { return qf::run_cli(std::move(args)); });
  // Jobs of the blocking pool may still run (a relay of received clips
  // still talking to a peer when the command is done); static destructors
  // racing them could crash the exit. Everything we write is flushed and
  // synced where it is written, so only the standard streams need flushing.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}
