#include "desktop/notify/dispatch.hpp"

namespace qf {

void notify_desktop(std::string_view, std::string_view) {}

}  // namespace qf
