// Tests here put stand-in tools first on PATH, and write to peers that went
// away (the daemon ignores SIGPIPE as well).
#include <csignal>

#include "common/environment_restorer.hpp"

static const bool registered = qf::testing_support::register_environment_restorer();
static const bool no_sigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
