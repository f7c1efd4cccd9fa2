#pragma once
// The desktop notification services delivery uses, as one small stand-in
// until the notification subsystem exists: nothing reaches a session bus;
// each request sent is recorded (tests read the record) and gets an id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf::server {

struct ClipNotificationRequest {
  std::string title, body, peer, mesh, clip_id;
  std::vector<std::pair<std::string, std::string>> actions;  // key, label
  int32_t expire_ms = 6000;
  bool from_peer = true;
};

struct NotificationClipContext {
  std::string clip_id, mesh, peer;
};

struct NotificationConnection {};

ClipNotificationRequest build_clip_notification(std::string title, std::string body, std::string peer,
                                                std::string mesh, std::string clip_id);
Result<NotificationConnection> connect_notification_bus();
void reset_notification_connection();
Result<std::vector<std::string>> get_notification_capabilities(const NotificationConnection& c);
Result<uint32_t> send_dbus_notification(const NotificationConnection& c, const ClipNotificationRequest& req,
                                        const std::optional<std::vector<std::string>>& caps);
// The first non-empty line, at most `limit` characters ("…" ends a cut line).
std::string preview_first_line(std::string_view text, size_t limit);
void remember_notification_clip(uint32_t id, NotificationClipContext ctx);
std::optional<NotificationClipContext> find_notification_clip(uint32_t id);

// What the stand-in was asked to show, oldest first (for tests).
std::vector<ClipNotificationRequest> sent_clip_notifications();
void clear_sent_clip_notifications();

}  // namespace qf::server
