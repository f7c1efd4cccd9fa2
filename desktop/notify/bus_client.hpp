#pragma once
// The program's client of the desktop notification service
// (org.freedesktop.Notifications on the session bus): one cached connection
// per process, the server's capabilities cached once, the Notify call with
// our hints and actions, and the icon choice.
//
// Every operation blocks its caller for at most the bound it is given: the
// worker of notify_desktop runs them under its 150 ms deadline, the clip
// delivery (on the blocking pool) under a budget of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/dbus/connection.hpp"

namespace qf::notify {

struct NotificationPeerContext {
  std::string peer_id;  // the peer the clip came from
  std::string mesh;
  std::string clip_id;
};

struct DesktopNotification {
  std::string title;
  std::string body;
  // A file path or an icon name; blank means "chosen at send time".
  std::string icon;
  // key, label, key, label, ...
  std::vector<std::string> actions;
  // Present for a clip from a peer; absent for this device's own activity.
  std::optional<NotificationPeerContext> context;
  int32_t timeout_ms = 3500;
  uint32_t replaces_id = 0;
  bool offer_reply = false;
};

struct NotificationCapabilities {
  std::vector<std::string> capabilities;  // in the order the server gave them
  bool inline_reply = false;              // one entry is exactly "inline-reply"
};

inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";

using Deadline = std::chrono::steady_clock::time_point;

// The process's cached session-bus connection, opened when none is cached (or
// the cached one was lost). Waits for another caller's connection attempt and
// makes its own, together at most until `deadline`.
Result<std::shared_ptr<dbus::Connection>> connect_notification_bus(Deadline deadline);
// Empties the slot; a holder of the old connection keeps using it.
void reset_notification_connection();

Result<NotificationCapabilities> get_notification_capabilities(dbus::Connection& bus, Deadline deadline);
// The Notify call; the id the server assigned.
Result<uint32_t> send_dbus_notification(dbus::Connection& bus, const DesktopNotification& n,
                                        const std::optional<NotificationCapabilities>& caps, Deadline deadline);

NotificationCapabilities parse_notification_capabilities(std::vector<std::string> names);
std::optional<NotificationCapabilities> cached_notification_capabilities();
// Keeps the first value of the process; later ones are dropped.
void remember_notification_capabilities(NotificationCapabilities caps);

// The first existing icon file (ours in the configuration directory, the
// user's hicolor icons, the system's), else the icon name "edit-paste".
std::string resolve_notification_icon();

// The senders' calling order: capabilities (cached, else asked, with one
// reset and second try), connect, send, and on a failed send one reset,
// reconnect and resend. Stops where it stands when `deadline` passes.
Result<uint32_t> send_notification_until(const DesktopNotification& n, Deadline deadline);

}  // namespace qf::notify
