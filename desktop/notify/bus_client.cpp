/*
 * Delivers desktop notifications over one shared session-bus connection and tries a second time
 * when a send fails. send_notification_until drives the rest: it finds out the server's
 * capabilities, takes the connection from the slot, lets send_dbus_notification build and make the
 * Notify call, and after a failure empties the slot and repeats the send on a new connection. One
 * absolute deadline runs through these steps, and each bus call gets only the time still left, so
 * a retry adds none. The slot and the capability cache each have their own mutex.
 */
#include "desktop/notify/bus_client.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/base/text.hpp"
#include "core/config/paths.hpp"

namespace qf::notify {

namespace {

using namespace std::chrono;

struct Slot {
  // Held across a connection attempt, so callers arriving together share one
  // connection; waited for only until each caller's own deadline.
  std::timed_mutex mu;
  // Null before the first successful open and after a reset; a failed attempt leaves it null, so
  // the next caller tries again.
  std::shared_ptr<dbus::Connection> conn;
};

// Never destroyed: a connection's loop thread must not be joined by a static
// destructor while the process ends.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

// Has its own mutex, so reading the capabilities does not wait behind a connection attempt that
// holds the slot.
struct CapsCache {
  std::mutex mu;
  std::optional<NotificationCapabilities> caps;
};

CapsCache& caps_cache() {
  static CapsCache* c = new CapsCache;
  return *c;
}

const dbus::Endpoint kServer{kNotificationsName, kNotificationsPath, kNotificationsInterface};

// What is left of the deadline; nothing once it has passed.
std::optional<milliseconds> left_until(Deadline deadline) {
  // The cast drops fractions: with 0.4 ms left the count is 0 and the deadline counts as passed,
  // so no call is started with a zero timeout.
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return left;
}

Error deadline_passed() { return Error("The notification was given up at its deadline"); }

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::shared_ptr<dbus::Connection>> connect_notification_bus(Deadline deadline) {
  Slot& s = slot();
  std::unique_lock lock(s.mu, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return deadline_passed();
  if (s.conn) return s.conn;
  // Measured only after the lock is held, because waiting for another caller's attempt may have
  // used up part of the time.
  auto left = left_until(deadline);
  if (!left) return deadline_passed();
  QF_TRY(conn, dbus::Connection::open(dbus::BusKind::kSession, *left));
  s.conn = conn;
  return conn;
}

void reset_notification_connection() {
  Slot& s = slot();
  std::shared_ptr<dbus::Connection> old;
  {
    std::lock_guard lock(s.mu);
    // The move leaves the slot null, which makes the next connect_notification_bus open a new
    // connection.
    old = std::move(s.conn);
  }
  // Released outside the lock: the last holder joins the loop thread.
}

NotificationCapabilities parse_notification_capabilities(std::vector<std::string> names) {
  NotificationCapabilities caps;
  caps.inline_reply = std::find(names.begin(), names.end(), "inline-reply") != names.end();
  caps.capabilities = std::move(names);
  return caps;
}

std::optional<NotificationCapabilities> cached_notification_capabilities() {
  CapsCache& c = caps_cache();
  std::lock_guard lock(c.mu);
  return c.caps;
}

void remember_notification_capabilities(NotificationCapabilities caps) {
  CapsCache& c = caps_cache();
  std::lock_guard lock(c.mu);
  // Two threads may both have asked the server; the first answer stored stays.
  if (!c.caps) c.caps = std::move(caps);
}

Result<NotificationCapabilities> get_notification_capabilities(dbus::Connection& bus, Deadline deadline) {
  auto left = left_until(deadline);
  if (!left) return deadline_passed();
  QF_TRY(reply, bus.call(kServer, "GetCapabilities", nullptr, *left));
  // Extraction throws when the reply holds another type than expected; the catch turns that into
  // an Error result.
  try {
    std::vector<std::string> names;
    reply >> names;
    return parse_notification_capabilities(std::move(names));
  } catch (const sdbus::Error& e) {
    return Error("Unexpected GetCapabilities reply", Error(dbus::describe(e)));
  }
}

Result<uint32_t> send_dbus_notification(dbus::Connection& bus, const DesktopNotification& n,
                                        const std::optional<NotificationCapabilities>& caps, Deadline deadline) {
  std::vector<std::string> actions = n.actions;
  // A caller that already lists "inline-reply" keeps its own entry and label, and no second one is
  // added.
  if (n.offer_reply && std::find(actions.begin(), actions.end(), "inline-reply") == actions.end()) {
    bool supported = false;
    // Without capabilities from the caller the server is asked here, within the same deadline. A
    // failed query only leaves out the reply action; the notification is still sent.
    if (caps) {
      supported = caps->inline_reply;
    } else if (auto asked = get_notification_capabilities(bus, deadline)) {
      supported = asked->inline_reply;
    }
    if (supported) actions.insert(actions.end(), {"inline-reply", "Reply..."});
  }
  std::map<std::string, sdbus::Variant> hints;
  if (!n.context) {
    hints.emplace("x-QuillFern-Origin", sdbus::Variant(std::string("self")));
  } else {
    hints.emplace("x-QuillFern-Origin", sdbus::Variant(std::string("peer")));
    hints.emplace("x-QuillFern-PeerId", sdbus::Variant(n.context->peer_id));
    hints.emplace("x-QuillFern-Mesh", sdbus::Variant(n.context->mesh));
    hints.emplace("x-QuillFern-ClipId", sdbus::Variant(n.context->clip_id));
  }
  const std::string icon = is_blank(n.icon) ? resolve_notification_icon() : n.icon;

  // Taken after the possible capability query and the icon lookup, so the Notify call gets only
  // what they left.
  auto left = left_until(deadline);
  if (!left) return deadline_passed();
  // The order and C++ types of the streamed values form the signature Notify expects,
  // susssasa{sv}i; reordering them or changing an integer's width makes the call mismatch.
  QF_TRY(reply, bus.call(
                    kServer, "Notify",
                    [&](sdbus::MethodCall& call) {
                      call << std::string("QuillFern") << n.replaces_id << icon << n.title << n.body << actions
                           << hints << n.timeout_ms;
                    },
                    *left));
  try {
    uint32_t id = 0;
    reply >> id;
    return id;
  } catch (const sdbus::Error& e) {
    return Error("Unexpected Notify reply", Error(dbus::describe(e)));
  }
}

std::string resolve_notification_icon() {
  std::vector<std::string> candidates = {(resolve_config_dir() / "icons" / "quillfern.png").string()};
  if (auto home = home_dir()) {
    candidates.push_back(*home + "/.local/share/icons/hicolor/scalable/apps/quillfern.svg");
    candidates.push_back(*home + "/.local/share/icons/hicolor/128x128/apps/quillfern.png");
  }
  candidates.push_back("/usr/share/icons/hicolor/scalable/apps/quillfern.svg");
  // The raw path is tested on disk, but the result is made valid UTF-8, which D-Bus requires of
  // strings.
  for (const std::string& c : candidates)
    if (exists(c)) return utf8_lossy(c);
  return "edit-paste";
}

Result<uint32_t> send_notification_until(const DesktopNotification& n, Deadline deadline) {
  std::optional<NotificationCapabilities> caps = cached_notification_capabilities();
  // Failing to learn the capabilities does not end the send: caps stays empty and the notification
  // is tried anyway.
  if (!caps) {
    if (auto bus = connect_notification_bus(deadline)) {
      auto asked = get_notification_capabilities(**bus, deadline);
      if (!asked) {
        // The cached connection may be dead, and connecting again without the reset would return
        // the same one.
        reset_notification_connection();
        if (auto again = connect_notification_bus(deadline)) asked = get_notification_capabilities(**again, deadline);
      }
      if (asked) {
        remember_notification_capabilities(*asked);
        caps = std::move(asked).value();
      }
    }
  }
  // Needed before connecting: with the lock free, connect_notification_bus returns a cached
  // connection even after the deadline.
  if (!left_until(deadline)) return deadline_passed();
  QF_TRY(bus, connect_notification_bus(deadline));
  auto sent = send_dbus_notification(*bus, n, caps, deadline);
  if (sent) return sent;
  if (!left_until(deadline)) return deadline_passed();
  reset_notification_connection();
  QF_TRY(fresh, connect_notification_bus(deadline));
  return send_dbus_notification(*fresh, n, caps, deadline);
}

}  // namespace qf::notify
