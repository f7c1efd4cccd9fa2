#pragma once
// The daemon's side of the clip notifications' actions: a task that listens
// on the cached notification-bus connection for the notification server's
// signals and carries out copy, pin, delete and the inline reply on the clip
// the notification id table names, by its exact id.
//
// Only the current owner of org.freedesktop.Notifications is listened to
// (followed through NameOwnerChanged): unicast signals reach us whatever the
// match rule says, and no other client may make the daemon copy, pin or
// delete a clip.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.hpp"

namespace qf::notifications {

struct NotificationSignal {
  enum class Kind { kActionInvoked, kReplied, kClosed };
  Kind kind = Kind::kActionInvoked;
  uint32_t id = 0;
  std::string text;     // the action key, or the reply
  uint32_t reason = 0;  // NotificationClosed only
};

// Starts the listener on the process runtime and returns at once; nothing
// when QUILLFERN_CONFIG_DIR or QUILLFERN_IPC_SOCKET is set (any value).
void spawn_notification_action_listener(const std::string& node_id);

// The task: ends when the bus cannot be reached, the subscription fails or
// the connection is lost (it is not restarted). Signals are handled one at a
// time, in arrival order.
rt::Task<void> run_notification_action_listener(std::string node_id);

// Never fails; every failure drops the action.
rt::Task<void> handle_notification_action(NotificationSignal signal, std::string node_id);

// A clip's payload on the desktop clipboard through the same writer as
// `paste` (images as PNG through the same conversion, files as file lists),
// its forms recorded as own copies first. A remote placeholder is never
// written.
void put_payload_on_clipboard(std::string_view payload, std::string_view clip_id,
                              const std::vector<std::string>& mime_types);

}  // namespace qf::notifications
