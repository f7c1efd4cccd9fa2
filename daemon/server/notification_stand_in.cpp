/*
 * Records notification requests in memory and hands out ids for them. Sending does not link an id
 * to its clip: the caller does that afterwards through remember_notification_clip, and
 * find_notification_clip reads it back. Requests, the id counter and the links share one table
 * under one mutex.
 */
#include "daemon/server/notification_stand_in.hpp"

#include <map>
#include <mutex>

#include "core/base/text.hpp"

namespace qf::server {

namespace {
struct Table {
  std::mutex mu;
  std::vector<ClipNotificationRequest> sent;
  uint32_t next_id = 1;
  std::map<uint32_t, NotificationClipContext> clips;
};
Table& table() {
  static Table t;
  return t;
}
constexpr size_t kMaxRemembered = 128;
}  // namespace

ClipNotificationRequest build_clip_notification(std::string title, std::string body, std::string peer,
                                                std::string mesh, std::string clip_id) {
  // The expiry and the peer flag keep their defaults.
  ClipNotificationRequest r;
  r.title = std::move(title);
  r.body = std::move(body);
  r.peer = std::move(peer);
  r.mesh = std::move(mesh);
  r.clip_id = std::move(clip_id);
  r.actions = {{"copy", "Copy"}, {"pin", "Pin"}, {"delete", "Delete"}};
  return r;
}

Result<NotificationConnection> connect_notification_bus() { return NotificationConnection{}; }
void reset_notification_connection() {}
Result<std::vector<std::string>> get_notification_capabilities(const NotificationConnection&) {
  return std::vector<std::string>{};
}

// The connection and the capabilities are ignored, and sending always succeeds. The record grows
// until clear_sent_clip_notifications empties it.
Result<uint32_t> send_dbus_notification(const NotificationConnection&, const ClipNotificationRequest& req,
                                        const std::optional<std::vector<std::string>>&) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.sent.push_back(req);
  return t.next_id++;
}

std::string preview_first_line(std::string_view text, size_t limit) {
  size_t start = 0;
  // The start may equal the size after a trailing newline; that last empty line is looked at, then
  // the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    if (!line.empty()) {
      if (utf8_length(line) <= limit) return std::string(line);
      std::string out;
      size_t i = 0, n = 0;
      // Leaves one character of the limit for the ellipsis: "clipboard" with a limit of 5 becomes
      // "clip…".
      while (i < line.size() && n + 1 < limit) {
        char32_t cp;
        size_t len;
        if (!decode_utf8(line, i, cp, len)) len = 1;
        out.append(line.substr(i, len));
        i += len;
        ++n;
      }
      return out + "\u2026";
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return {};
}

void remember_notification_clip(uint32_t id, NotificationClipContext ctx) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  // The map is ordered by id and ids count upwards, so the first entry is the oldest. Replacing a
  // known id evicts nothing.
  if (!t.clips.count(id) && t.clips.size() >= kMaxRemembered) t.clips.erase(t.clips.begin());
  t.clips[id] = std::move(ctx);
}

std::optional<NotificationClipContext> find_notification_clip(uint32_t id) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.clips.find(id);
  if (it == t.clips.end()) return std::nullopt;
  return it->second;
}

std::vector<ClipNotificationRequest> sent_clip_notifications() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.sent;
}

// Only the record is emptied; the links stay and ids go on from where they were.
void clear_sent_clip_notifications() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.sent.clear();
}

}  // namespace qf::server
