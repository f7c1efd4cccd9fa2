// The TLS tests point the node's directories at their own folders; each test
// ends with the environment the program started with.

#include "common/environment_restorer.hpp"

namespace {
const bool g_restorer = qf::testing_support::register_environment_restorer();
}
