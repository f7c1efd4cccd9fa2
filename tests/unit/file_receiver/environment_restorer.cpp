// The tests point QUILLFERN_CONFIG_DIR and QUILLFERN_RUNTIME_DIR at their own
// folders; the next test starts from the program's environment.
#include "common/environment_restorer.hpp"

namespace {
const bool g_restorer = qf::testing_support::register_environment_restorer();
}  // namespace
