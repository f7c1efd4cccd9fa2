#pragma once
// The daemon's handler of desktop-notification actions (copy, preview,
// delete, pin). Stand-in until notifications exist: it does nothing.

#include <string>

namespace qf::notifications {

void spawn_notification_action_listener(const std::string& node_id);

}  // namespace qf::notifications
