#include "desktop/notify/dispatch.hpp"

namespace qf::notify {

void notify_desktop(std::string_view, std::string_view) {}

}  // namespace qf::notify
