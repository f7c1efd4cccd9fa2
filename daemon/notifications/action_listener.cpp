#include "daemon/notifications/action_listener.hpp"

namespace qf::notifications {

void spawn_notification_action_listener(const std::string&) {}

}  // namespace qf::notifications
