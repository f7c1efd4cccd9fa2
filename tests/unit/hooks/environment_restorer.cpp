// The intake and runner tests point the node's directories at a private
// folder each.

#include "common/environment_restorer.hpp"

namespace {
const bool g_restorer = qf::testing_support::register_environment_restorer();
}
