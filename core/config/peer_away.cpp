#include "core/config/peer_away.hpp"

#include <sys/stat.h>

#include <map>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/config/state_file.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;

// Not "peers-<something>.json": that is a mesh's peers file (a mesh may be
// named "away"), and the caller resolution reads every such file as one.
fs::path away_path(const fs::path& dir) { return dir / "away-peers.json"; }

// The marks as stored; anything that does not read as a map of ids to times
// is no marks at all (the file only ever saves a wait).
std::map<std::string, int64_t> read_marks(const fs::path& path) {
  std::map<std::string, int64_t> marks;
  auto text = state::read_text(path);
  if (!text) return marks;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return marks;
  for (const auto& [id, until] : doc->items()) {
    auto t = json::to<int64_t>(until);
    if (t && !id.empty()) marks[id] = *t;
  }
  return marks;
}

// Earlier builds kept the marks in "peers-away.json", a name every reader of
// the peers files takes for mesh "away"'s (and says, on every command, that
// it does not parse). Such a file holds only ids and times, never "peers":
// one that still reads so is ours to remove; anything else is left alone.
void forget_marks_under_the_old_name(const fs::path& dir) {
  const fs::path old = dir / "peers-away.json";
  struct stat st {};
  if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto lock = lock_state_file(old);
  if (!lock) return;
  auto text = state::read_text(old);
  if (!text) return;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return;
  for (const auto& [id, until] : doc->items())
    if (!json::to<int64_t>(until)) return;
  std::error_code ignored;
  fs::remove(old, ignored);
}

}  // namespace

std::set<std::string> peers_away(const fs::path& config_dir, int64_t now) {
  forget_marks_under_the_old_name(config_dir);
  std::set<std::string> ids;
  for (const auto& [id, until] : read_marks(away_path(config_dir)))
    if (until > now) ids.insert(id);
  return ids;
}

Status note_peer_reach(const fs::path& config_dir, const std::vector<std::string>& away,
                       const std::vector<std::string>& reached, int64_t now) {
  if (away.empty() && reached.empty()) return Status();
  const fs::path path = away_path(config_dir);
  QF_TRY(lock, lock_state_file(path));
  auto marks = read_marks(path);
  bool changed = false;
  for (auto it = marks.begin(); it != marks.end();) {
    if (it->second <= now) {
      it = marks.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (const auto& id : reached) changed |= marks.erase(id) > 0;
  for (const auto& id : away) {
    if (id.empty()) continue;
    marks[id] = now + kPeerAwayMs;
    changed = true;
  }
  if (!changed) return Status();
  json::Json doc = json::Json::object();
  for (const auto& [id, until] : marks) doc[id] = until;
  return write_file_atomic(path, json::pretty(doc));
}

void clear_peer_away(const fs::path& config_dir, const std::string& peer_id, int64_t now) {
  if (!peers_away(config_dir, now).contains(peer_id)) return;
  (void)note_peer_reach(config_dir, {}, {peer_id}, now);
}

}  // namespace qf
