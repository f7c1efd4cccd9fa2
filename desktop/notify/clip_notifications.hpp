#pragma once
// Clips in notifications: the notification of a clip received from a peer
// (with its copy, pin and delete actions and an inline reply where the server
// has one), the "sent" notice after this device copied or cut a clip, and the
// one-line preview both use.

#include <string>
#include <string_view>

#include "desktop/notify/bus_client.hpp"

namespace qf::notify {

inline constexpr int32_t kClipNotificationTimeoutMs = 6000;

DesktopNotification build_clip_notification(std::string title, std::string body, std::string peer_id,
                                            std::string mesh, std::string clip_id);

// `action` is "Copied" or "Cut". The body tells packed files, file lists,
// text and anything else apart; sent through notify_desktop.
void notify_clip_sent(std::string_view action, std::string_view mime, std::string_view payload,
                      std::string_view mesh);
// The body notify_clip_sent shows.
std::string clip_sent_body(std::string_view action, std::string_view mime, std::string_view payload,
                           std::string_view mesh);

// The first line with characters other than white space, its white-space
// runs made single blanks, cut to `limit` characters followed by "...".
std::string preview_first_line(std::string_view text, size_t limit);

}  // namespace qf::notify
