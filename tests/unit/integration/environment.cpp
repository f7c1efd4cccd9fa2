/*
 * Registers an environment restorer while globals are initialised; the bool only forces the call.
 */
#include "common/environment_restorer.hpp"

static const bool restorer_registered = qf::testing_support::register_environment_restorer();
