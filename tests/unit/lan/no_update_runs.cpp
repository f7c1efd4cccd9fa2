// The responder and the mDNS upsert start self-updates; here they are only
// counted: a real run would reach for the files of whatever configuration
// directory the environment names when it gets to them.
#include "daemon/update/self_update.hpp"

namespace {
[[maybe_unused]] const bool quiet = [] {
  qf::update::set_self_update_run([](std::optional<std::string>, bool) {});
  return true;
}();
}  // namespace
