/*
 * Keeps the list of running file transfers in one JSON file that several processes read and
 * change. Changes follow one path: take the lock, read the list, edit it in memory, then write it
 * back whole through write_unlocked. Readers skip the lock and get an empty list when the file is
 * missing or does not parse. Cancelling marks entries instead of deleting them, so that whoever
 * runs a transfer can find the mark later, and it also deletes unfinished .part files.
 */
#include "core/config/transfer_state.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/state_file.hpp"

namespace qf {

namespace {

// Deeper trees than this are not ours to walk.
constexpr int kMaxPartialDepth = 32;

fs::path state_path(const fs::path& dir) { return join(dir, "transfer-state.json"); }

Result<ActiveTransferEntry> entry_from_json(const json::Json& v) {
  json::Json scratch;
  // At least one value is needed in the array form because clip_id, the first field, is the one
  // without a default.
  QF_TRY(r, state::open_record(v, "ActiveTransferEntry",
                               {"clip_id", "direction", "peer_id", "mesh", "file_name", "transferred_bytes",
                                "total_bytes", "speed_bytes_per_sec", "started_at_ms", "updated_at_ms",
                                "cancel_requested"},
                               1, scratch));
  ActiveTransferEntry e;
  QF_TRY(clip_id, r.required<std::string>("clip_id"));
  e.clip_id = std::move(clip_id);
// Reads the JSON key of the same name as the member. The default passed in is the value the fresh
// entry already holds, so an absent direction stays "receiving" and an absent mesh stays
// "default".
#define QF_FIELD(field) \
  { QF_TRY(val, r.or_default<decltype(e.field)>(#field, e.field)); e.field = std::move(val); }
  QF_FIELD(direction);
  QF_FIELD(peer_id);
  QF_FIELD(mesh);
  QF_FIELD(file_name);
  QF_FIELD(transferred_bytes);
  QF_FIELD(total_bytes);
  QF_FIELD(speed_bytes_per_sec);
  QF_FIELD(started_at_ms);
  QF_FIELD(updated_at_ms);
  QF_FIELD(cancel_requested);
#undef QF_FIELD
  return e;
}

Result<std::vector<ActiveTransferEntry>> entries_from_json(const json::Json& v) {
  if (!v.is_array()) return Error("invalid type: " + json::describe(v) + ", expected a sequence");
  std::vector<ActiveTransferEntry> out;
  for (const auto& e : v) {
    // One bad entry fails the whole list; nothing is skipped silently.
    QF_TRY(entry, entry_from_json(e));
    out.push_back(std::move(entry));
  }
  return out;
}

// An entry without a positive update time has no known age and is not idle. With a reference of
// 100000, an update at 70000 is still active (30000 is not more than the limit) and one at 69999
// is idle.
bool is_idle(const ActiveTransferEntry& e, int64_t reference) {
  return e.updated_at_ms > 0 && sat_sub(reference, e.updated_at_ms) > kTransferIdleMs;
}

bool transfer_state_parses(std::string_view t) { return transfer_state_from_json(t).ok(); }

// The caller must already hold the lock on the state file. A failure to create the directory is
// ignored here because the write that follows then reports its own error.
Status write_unlocked(const fs::path& dir, const std::vector<ActiveTransferEntry>& entries) {
  (void)state::create_dirs(dir);
  return state::write(state_path(dir), transfer_state_to_json(entries), transfer_state_parses);
}

// Tells whether a clip id can be joined to a directory and name something directly inside it: "a1"
// passes, while "", "..", and "a/b" do not.
bool is_plain_component(std::string_view s) {
  return !s.empty() && s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos &&
         s != "." && s != "..";
}

uint64_t remove_partial_files_at(const fs::path& dir, int depth) {
  struct stat st;
  // The depth test comes first and bounds the recursion. The starting directory has depth 0, so
  // directories up to 32 levels below it are still walked.
  if (depth > kMaxPartialDepth || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  // The names are collected and the directory closed before anything is deleted or entered, so
  // recursion holds no chain of open handles and the listing is not changed while it is being
  // read.
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  uint64_t removed = 0;
  for (const auto& name : names) {
    fs::path p = join(dir, name);
    struct stat lst;
    // lstat looks at the name itself, so links found inside the tree are neither followed nor
    // removed.
    if (::lstat(p.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) continue;
    if (S_ISDIR(lst.st_mode)) {
      removed += remove_partial_files_at(p, depth + 1);
    } else if (is_valid_utf8(name) && name.ends_with(".part") && ::unlink(p.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

std::string one_decimal(double v) {
  // printf rounds the exact binary value, ties to even: 0.25 gives "0.2".
  char buf[64];
  // The largest value passed in is about 2^64 / 1048576, printed as 17592186044416.0, which is 16
  // characters and fits the buffer easily.
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

Result<std::vector<ActiveTransferEntry>> transfer_state_from_json(std::string_view text) {
  QF_TRY(v, json::parse_strict(text));
  if (v.is_object()) {
    const auto t = v.find("transfers");
    const auto a = v.find("active_transfers");
    // Both keys name the same list, so having the two together is reported as a duplicate instead
    // of one winning.
    if (t != v.end() && a != v.end()) return Error("duplicate field `transfers`");
    if (t != v.end()) return entries_from_json(*t);
    if (a != v.end()) return entries_from_json(*a);
    return std::vector<ActiveTransferEntry>{};
  }
  if (v.is_array()) {
    // A bare list of entries, or the record's array form holding that list.
    if (auto list = entries_from_json(v)) return list;
    // [["c1", "sending"]] already succeeded above as one entry in array form. [[{"clip_id":
    // "c1"}]] fails there, since an object is no clip id, and is read here as a record holding a
    // list.
    if (v.size() == 1 && v[0].is_array()) return entries_from_json(v[0]);
    // Reads the list again to return the error of the bare-list form.
    return entries_from_json(v);
  }
  return Error("invalid type: " + json::describe(v) + ", expected struct TransferStateFile");
}

std::string transfer_state_to_json(const std::vector<ActiveTransferEntry>& entries) {
  json::Json list = json::Json::array();
  for (const auto& e : entries) {
    json::Json j = json::Json::object();
    j["clip_id"] = e.clip_id;
    j["direction"] = e.direction;
    j["peer_id"] = e.peer_id;
    j["mesh"] = e.mesh;
    j["file_name"] = e.file_name;
    j["transferred_bytes"] = e.transferred_bytes;
    j["total_bytes"] = e.total_bytes;
    j["speed_bytes_per_sec"] = e.speed_bytes_per_sec;
    j["started_at_ms"] = e.started_at_ms;
    j["updated_at_ms"] = e.updated_at_ms;
    j["cancel_requested"] = e.cancel_requested;
    list.push_back(std::move(j));
  }
  json::Json root = json::Json::object();
  root["transfers"] = std::move(list);
  return json::pretty(root);
}

// Needs no lock because writers replace the file by rename, so a reader sees the old list or the
// new one, not a mixture.
std::vector<ActiveTransferEntry> read_transfer_state(const fs::path& dir) {
  auto text = state::read_text(state_path(dir));
  if (!text) return {};
  auto list = transfer_state_from_json(*text);
  return list ? std::move(list).value() : std::vector<ActiveTransferEntry>{};
}

Status write_transfer_state(const fs::path& dir, const std::vector<ActiveTransferEntry>& entries) {
  (void)state::create_dirs(dir);  // so the lock file can be made too
  QF_TRY(lock, lock_state_file(state_path(dir)));
  return write_unlocked(dir, entries);
}

Status update_transfer_entry(const fs::path& dir, ActiveTransferEntry entry) {
  // The order matters: a missing start time is copied from the update time, which must be filled
  // in first. With both at 0 and a clock of 5000, both become 5000.
  if (entry.updated_at_ms <= 0) entry.updated_at_ms = now_ms();
  if (entry.started_at_ms <= 0) entry.started_at_ms = entry.updated_at_ms;
  (void)state::create_dirs(dir);
  QF_TRY(lock, lock_state_file(state_path(dir)));
  // Read under the lock, so a change saved by another process just before is kept when the list is
  // written back.
  auto list = read_transfer_state(dir);
  // Drops other clips' idle entries, measured against this update's time. The entry for the same
  // clip stays even when idle, because its cancel flag is needed below.
  std::erase_if(list, [&](const ActiveTransferEntry& e) {
    return e.clip_id != entry.clip_id && is_idle(e, entry.updated_at_ms);
  });
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ActiveTransferEntry& e) { return e.clip_id == entry.clip_id; });
  if (it != list.end()) {
    // A progress update never undoes a cancellation.
    if (it->cancel_requested) entry.cancel_requested = true;
    *it = std::move(entry);
  } else {
    list.push_back(std::move(entry));
  }
  return write_unlocked(dir, list);
}

Status remove_transfer_entry(const fs::path& dir, std::string_view clip_id) {
  QF_TRY(lock, lock_state_file(state_path(dir)));
  auto list = read_transfer_state(dir);
  size_t removed = std::erase_if(list, [&](const ActiveTransferEntry& e) { return e.clip_id == clip_id; });
  // An unknown clip id is a success and leaves the file untouched.
  if (removed == 0) return {};
  return write_unlocked(dir, list);
}

std::vector<ActiveTransferEntry> load_active_transfers(const fs::path& dir) {
  int64_t now = now_ms();
  auto list = read_transfer_state(dir);
  // Filters the returned copy; the entries stay in the file until an update or removal drops them.
  std::erase_if(list, [&](const ActiveTransferEntry& e) { return e.cancel_requested || is_idle(e, now); });
  return list;
}

bool transfer_cancel_requested(const fs::path& dir, std::string_view clip_id) {
  auto list = read_transfer_state(dir);
  return std::any_of(list.begin(), list.end(),
                     [&](const ActiveTransferEntry& e) { return e.clip_id == clip_id && e.cancel_requested; });
}

Result<uint64_t> cancel_all_transfers(const fs::path& dir) {
  (void)state::create_dirs(dir);
  QF_TRY(lock, lock_state_file(state_path(dir)));
  int64_t now = now_ms();
  auto list = read_transfer_state(dir);
  uint64_t count = 0;
  fs::path staging = join(dir, "staging");
  for (auto& e : list) {
    // Must be tested before the two assignments below, which would make every entry look cancelled
    // and fresh. With one running, one idle and one already cancelled entry, the count is 1 though
    // three are marked.
    if (!e.cancel_requested && !is_idle(e, now)) ++count;
    e.cancel_requested = true;
    // Restarts the idle period, so updates of other clips do not drop the mark before the transfer
    // has had 30 seconds to see it.
    e.updated_at_ms = now;
    if (auto clip_dir = transfer_file_path(e.clip_id)) (void)remove_partial_files(*clip_dir);
    if (is_plain_component(e.clip_id)) (void)remove_partial_files(join(staging, e.clip_id));
  }
  (void)remove_partial_files(staging);
  // Sweeping the whole trees also reaches .part files whose clip has no entry in the list.
  if (auto files = transfer_files_dir()) (void)remove_partial_files(*files);
  // A failed save returns the error instead of the count, although the partial files are already
  // gone by then.
  QF_CHECK(write_unlocked(dir, list));
  return count;
}

uint64_t remove_partial_files(const fs::path& dir) { return remove_partial_files_at(dir, 0); }

std::string format_transfer_line(const ActiveTransferEntry& e) {
  const char* verb = (e.direction.size() == 7 && eq_ignore_ascii_case(e.direction, "sending")) ? "Sending" : "Receiving";
  // A transfer without a file name is shown by its clip id.
  const std::string& name = is_blank(e.file_name) ? e.clip_id : e.file_name;
  constexpr double kMiB = 1048576.0;
  double transferred = static_cast<double>(e.transferred_bytes) / kMiB;
  double total = static_cast<double>(e.total_bytes) / kMiB;
  double speed = static_cast<double>(e.speed_bytes_per_sec) / kMiB;
  // An unknown total of 0 shows 0% and avoids dividing by zero; more bytes than the total still
  // shows 100%.
  double percent = e.total_bytes == 0
                       ? 0.0
                       : std::min(100.0, static_cast<double>(e.transferred_bytes) / static_cast<double>(e.total_bytes) * 100.0);
  // 1572864 of 3145728 bytes at 524288 bytes per second gives "50.0% (1.5 MB / 3.0 MB) @ 0.5
  // MB/s".
  std::string line = std::string(verb) + " " + name + " — " + one_decimal(percent) + "% (" + one_decimal(transferred) +
                     " MB / " + one_decimal(total) + " MB) @ " + one_decimal(speed) + " MB/s";
  if (!is_blank(e.peer_id)) line += " (" + e.peer_id + ")";
  return line;
}

}  // namespace qf
