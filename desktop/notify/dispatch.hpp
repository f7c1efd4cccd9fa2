#pragma once
// Stand-in for the desktop notification client until it lands in this layer
// (the notifications work owns it; callers keep this name and signature).

#include <string_view>

namespace qf::notify {

// Fire and forget. The stand-in drops the notification.
void notify_desktop(std::string_view title, std::string_view body);

}  // namespace qf::notify
