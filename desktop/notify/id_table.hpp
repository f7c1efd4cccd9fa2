#pragma once
// Which clip each shown clip notification is about, by the id the
// notification server gave it: written by the delivery of received clips,
// read by the daemon's action listener. At most 128 entries; the smallest id
// goes first when a new one arrives.

#include <cstdint>
#include <optional>
#include <string>

namespace qf::notify {

struct NotificationClipContext {
  std::string clip_id;
  std::string mesh;
  std::string peer_id;  // the peer the clip came from
};

inline constexpr size_t kNotificationIdCapacity = 128;

void remember_notification_clip(uint32_t id, NotificationClipContext context);
// A copy; the entry stays.
std::optional<NotificationClipContext> lookup_notification_clip(uint32_t id);
void forget_notification_clip(uint32_t id);
size_t notification_clip_count();

}  // namespace qf::notify
