#include "core/config/peer_away.hpp"

#include <map>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/config/state_file.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;

// Not "peers-away.json": that is the peers file of a mesh called "away", and
// every reader of the directory's "peers…json" files takes it for one.
fs::path away_path(const fs::path& dir) { return dir / "push-away.json"; }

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

}  // namespace

std::set<std::string> peers_away(const fs::path& config_dir, int64_t now) {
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
