/*
 * Registers the environment restorer at startup, through a constant's initialiser.
 */
#include "common/environment_restorer.hpp"

namespace {
[[maybe_unused]] const bool registered = qf::testing_support::register_environment_restorer();
}
