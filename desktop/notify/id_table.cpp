/*
 * Keeps a bounded, mutex-guarded map from notification id to clip, shared by the whole process.
 */
#include "desktop/notify/id_table.hpp"

#include <map>
#include <mutex>

namespace qf::notify {

namespace {

struct Table {
  std::mutex mu;
  // Ordered by id: the smallest is the first.
  std::map<uint32_t, NotificationClipContext> entries;
};

Table& table() {
  // Never destroyed, so threads still running at process exit can use it.
  static Table* t = new Table;
  return *t;
}

}  // namespace

void remember_notification_clip(uint32_t id, NotificationClipContext context) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  // A known id is overwritten before the capacity check, so updating a full table evicts nothing.
  if (auto it = t.entries.find(id); it != t.entries.end()) {
    it->second = std::move(context);
    return;
  }
  // With ids 1 to 128 stored, adding 129 removes 1.
  if (t.entries.size() >= kNotificationIdCapacity) t.entries.erase(t.entries.begin());
  t.entries.emplace(id, std::move(context));
}

std::optional<NotificationClipContext> lookup_notification_clip(uint32_t id) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

void forget_notification_clip(uint32_t id) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.entries.erase(id);
}

size_t notification_clip_count() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.entries.size();
}

}  // namespace qf::notify
