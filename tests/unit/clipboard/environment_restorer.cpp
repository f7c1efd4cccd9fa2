// The clipboard tests put stand-in tools in front of PATH and point DISPLAY
// and the node's directories at their own servers and folders; each test ends
// with the environment the program started with, so they also pass as one
// process.

#include "common/environment_restorer.hpp"

namespace {
const bool g_restorer = qf::testing_support::register_environment_restorer();
}
