#include "cli/clipboard_monitor/prefs_cache.hpp"

#include <sys/stat.h>

#include <mutex>
#include <optional>

namespace qf {

namespace {

struct FileStamp {
  std::optional<std::pair<int64_t, int64_t>> mtime;  // seconds, nanoseconds
  int64_t size = -1;
  bool operator==(const FileStamp&) const = default;
};

struct Entry {
  std::filesystem::path path;
  FileStamp stamp;
  AppPreferences prefs;
};

// Never destroyed: the monitor thread may still tick while the process exits.
struct Cache {
  std::mutex mutex;
  std::optional<Entry> entry;
};
Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

FileStamp stamp_of(const std::filesystem::path& p) {
  FileStamp s;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    s.mtime = std::make_pair(static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec));
    s.size = static_cast<int64_t>(st.st_size);
  }
  return s;
}

}  // namespace

AppPreferences cached_preferences(const std::filesystem::path& prefs_path) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  FileStamp now = stamp_of(prefs_path);
  if (c.entry && c.entry->path == prefs_path && c.entry->stamp == now) return c.entry->prefs;
  AppPreferences prefs = load_preferences_file(prefs_path).value_or(default_app_preferences());
  // A missing file was just created with the defaults: stamp what is there now.
  c.entry = Entry{prefs_path, stamp_of(prefs_path), prefs};
  return prefs;
}

void invalidate_cached_preferences() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entry.reset();
}

}  // namespace qf
