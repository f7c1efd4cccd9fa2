/*
 * Ends the process at once, flushing stdio itself because _exit does not.
 */
#include "cli/run_context/run_context.hpp"

#include <unistd.h>

#include <cstdio>

namespace qf {

void exit_process_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace qf
