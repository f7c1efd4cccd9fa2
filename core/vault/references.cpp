/*
 * Turns what a user or peer names (a position, an id or the start of one) into a clip, and changes
 * or removes clips in the index. References are resolved against the newest-first order, where
 * position 1 is the newest clip. Plain lookups read a snapshot without taking the index lock.
 * Changes take the lock first, load the index, edit it in memory and save it before the lock is
 * released on return. A removal also leaves a tombstone with its time under the clip's id and
 * unlinks the blob.
 */
#include "core/vault/references.hpp"

#include <unistd.h>

#include <charconv>
#include <functional>
#include <set>

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/vault/index_snapshot.hpp"
#include "core/vault/sweep.hpp"

namespace qf::vault {

namespace {

// The clips as a reference sees them: how many, and the id at each
// newest-first position (a listing in memory or a snapshot).
using IdAt = std::function<std::string_view(size_t)>;

std::optional<size_t> prefix_search(size_t count, const IdAt& id_at, std::string_view trimmed,
                                    std::string_view stripped) {
  // Goes from newest to oldest, so a prefix shared by several ids picks the newest. The unstripped
  // form is compared too, in case an id itself starts with one of the stripped signs.
  for (size_t i = 0; i < count; ++i) {
    std::string_view id = id_at(i);
    if (id.substr(0, trimmed.size()) == trimmed || id.substr(0, stripped.size()) == stripped) return i;
  }
  return std::nullopt;
}

// An optional sign (only "+" when unsigned) and one or more digits, no overflow.
template <class T>
std::optional<T> parse_number(std::string_view s, bool allow_minus) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || (allow_minus && digits[0] == '-'))) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !is_ascii_digits(digits)) return std::nullopt;
  T v{};
  std::string text;
  if (negative) text += '-';
  text.append(digits);
  // from_chars accepts a leading "-" but not "+", which is why the text was rebuilt without the
  // plus. A number too large for T gives nothing, and the callers then treat the reference as an
  // id prefix.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

void unlink_blob(const VaultPaths& paths, const std::string& clip_id) {
  // The result is ignored: a blob that is already gone does not stop the removal.
  if (auto p = clip_blob_path(paths.blobs_dir, clip_id)) (void)::unlink(p->c_str());
}

}  // namespace

namespace {

// No reference, a blank one or 0 means the newest clip, and a negative number means none. With 50
// clips "#7" and "[7]" give index 6. "120" gives nothing, being a position out of range, while
// "2024" is long enough to be tried as the start of an id.
std::optional<size_t> find_ref(size_t count, const IdAt& id_at, std::optional<std::string_view> ref) {
  if (count == 0) return std::nullopt;
  std::string_view trimmed = ref ? trim(*ref) : std::string_view();
  if (trimmed.empty()) return 0;
  std::string_view stripped = trimmed;
  while (!stripped.empty() && (stripped[0] == '#' || stripped[0] == '!' || stripped[0] == ':' || stripped[0] == '['))
    stripped.remove_prefix(1);
  while (!stripped.empty() && stripped.back() == ']') stripped.remove_suffix(1);
  if (auto n = parse_number<int64_t>(stripped, true)) {
    if (*n == 0) return 0;
    if (*n < 0) return std::nullopt;
    if (static_cast<uint64_t>(*n) <= count) return static_cast<size_t>(*n - 1);
    if (stripped.size() <= 3) return std::nullopt;
  }
  return prefix_search(count, id_at, trimmed, stripped);
}

}  // namespace

std::optional<size_t> find_ref_in_list(const std::vector<StoredClipEntry>& list, std::optional<std::string_view> ref) {
  return find_ref(list.size(), [&](size_t i) { return std::string_view(list[i].clip_id); }, ref);
}

// Stricter than find_ref about numbers, because the clip found gets deleted: 0 does not stand for
// the newest. Brackets are not stripped either. With 50 clips "50" gives index 49, "0" and "51"
// give nothing, and "1234" is tried as an id prefix.
std::optional<size_t> delete_ref_in_list(const std::vector<StoredClipEntry>& list, std::string_view ref) {
  std::string_view trimmed = trim(ref);
  std::string_view stripped = trimmed;
  while (!stripped.empty() && (stripped[0] == '#' || stripped[0] == '!' || stripped[0] == ':')) stripped.remove_prefix(1);
  if (auto n = parse_number<uint64_t>(stripped, false)) {
    if (*n >= 1 && *n <= list.size()) return static_cast<size_t>(*n - 1);
    // A short number is a position the user meant; matching ids by prefix
    // would delete an arbitrary clip whose id happens to start with it.
    if (is_ascii_digits(stripped) && stripped.size() <= 3) return std::nullopt;
  }
  return prefix_search(list.size(), [&](size_t i) { return std::string_view(list[i].clip_id); }, trimmed, stripped);
}

Result<std::optional<StoredClipEntry>> resolve_clip_ref(const VaultPaths& paths, std::optional<std::string_view> ref) {
  // Only the clip asked for is built: a long history costs a lookup here.
  QF_TRY(snapshot, load_vault_index_snapshot(paths));
  auto at = find_ref(snapshot->clip_count(), [&](size_t i) { return snapshot->clip_id_at(i); }, ref);
  if (!at) return std::optional<StoredClipEntry>{};
  return std::optional<StoredClipEntry>(snapshot->entry_at(*at));
}

Result<bool> set_clip_pinned(const VaultPaths& paths, std::optional<std::string_view> ref, bool pinned) {
  QF_TRY(lock, lock_vault_index(paths));
  // Resolved while the lock is held, so that a position cannot shift between this lookup and the
  // load below through another change made under the lock.
  QF_TRY(found, resolve_clip_ref(paths, ref));
  if (!found) return false;
  QF_TRY(index, load_vault_index(paths));
  auto it = index.clips.find(found->clip_id);
  if (it == index.clips.end()) return false;
  // Already in the wanted state: this counts as success and saves nothing.
  if (it->second.is_pinned == pinned) return true;
  it->second.is_pinned = pinned;
  QF_CHECK(save_vault_index(paths, std::move(index)));
  return true;
}

Result<std::optional<StoredClipEntry>> bump_clip_to_newest(const VaultPaths& paths, std::optional<std::string_view> ref) {
  QF_TRY(lock, lock_vault_index(paths));
  QF_TRY(found, resolve_clip_ref(paths, ref));
  if (!found) return std::optional<StoredClipEntry>{};
  QF_TRY(index, load_vault_index(paths));
  if (index.clips.empty()) return std::optional<StoredClipEntry>{};
  int64_t max = INT64_MIN;
  for (const auto& [id, e] : index.clips) max = std::max(max, e.timestamp_ms);
  int64_t now = now_ms();
  // Must come out above each existing timestamp even when the clock is behind one of them: with a
  // newest of 5000 and a clock at 4000 the clip gets 5001. sat_add keeps the addition from
  // overflowing.
  int64_t when = now > max ? now : sat_add(max, 1);
  auto it = index.clips.find(found->clip_id);
  if (it == index.clips.end()) return std::optional<StoredClipEntry>{};
  it->second.timestamp_ms = when;
  // Copied before the index is moved into the save, which leaves the iterator unusable.
  StoredClipEntry updated = it->second;
  QF_CHECK(save_vault_index(paths, std::move(index)));
  return std::optional<StoredClipEntry>(std::move(updated));
}

// Removals read and save the index past the size cap: they are the way
// out of a vault whose index grew over it.
Result<bool> delete_vault_clip(const VaultPaths& paths, std::string_view ref) {
  QF_TRY(lock, lock_vault_index(paths));
  QF_TRY(index, load_vault_index_for_removal(paths));
  std::vector<StoredClipEntry> list = newest_first_of(index);
  auto at = delete_ref_in_list(list, ref);
  int64_t now = now_ms();
  if (!at) return false;
  // Refers to the string in list, not to the map's key, so it stays valid after the erase below.
  const std::string& id = list[*at].clip_id;
  index.tombstones[id] = now;
  bool removed = index.clips.erase(id) > 0;
  if (removed) unlink_blob(paths, id);
  QF_CHECK(save_vault_index_after_removal(paths, std::move(index)));
  return removed;
}

Result<bool> delete_vault_clip_by_id(const VaultPaths& paths, std::string_view clip_id) {
  if (clip_id.empty()) return false;
  QF_TRY(lock, lock_vault_index(paths));
  QF_TRY(index, load_vault_index(paths));
  std::string id;
  // An exact id wins over one that differs only in case. If several differ only in case, the loop
  // keeps the last it meets.
  if (index.clips.count(std::string(clip_id))) {
    id = std::string(clip_id);
  } else {
    for (const auto& [k, e] : index.clips)
      if (eq_ignore_ascii_case(k, clip_id)) id = k;
  }
  if (id.empty()) return false;
  index.tombstones[id] = now_ms();
  index.clips.erase(id);
  unlink_blob(paths, id);
  QF_CHECK(save_vault_index(paths, std::move(index)));
  return true;
}

Result<ClipDeletionReport> delete_vault_clips_by_ref(const VaultPaths& paths, const std::vector<std::string>& refs) {
  QF_TRY(lock, lock_vault_index(paths));
  QF_TRY(index, load_vault_index_for_removal(paths));
  // One listing serves all the references, and nothing is erased until they are resolved. "1" and
  // "2" therefore remove the two newest clips; deleting along the way would shift the second
  // position.
  std::vector<StoredClipEntry> list = newest_first_of(index);
  ClipDeletionReport report;
  std::vector<std::string> named;
  std::set<std::string> seen;
  for (const auto& r : refs) {
    auto at = delete_ref_in_list(list, r);
    if (!at) {
      report.not_found.push_back(r);
      continue;
    }
    // The same clip may be named twice, by position and by id; it is deleted and counted once.
    if (seen.insert(list[*at].clip_id).second) named.push_back(list[*at].clip_id);
  }
  int64_t now = now_ms();
  // With nothing resolved, the index is left unwritten.
  if (named.empty()) return report;
  for (const auto& id : named) {
    index.tombstones[id] = now;
    if (index.clips.erase(id) > 0) {
      unlink_blob(paths, id);
      ++report.deleted;
      report.deleted_ids.push_back(id);
    }
  }
  QF_CHECK(save_vault_index_after_removal(paths, std::move(index)));
  return report;
}

Result<uint64_t> clear_vault_clips(const VaultPaths& paths, bool unpinned_only, bool pinned_only) {
  QF_TRY(lock, lock_vault_index(paths));
  QF_TRY(index, load_vault_index_for_removal(paths));
  int64_t now = now_ms();
  // Collected first, because erasing from the map inside the range loop would invalidate its
  // iterator.
  std::vector<std::string> selected;
  for (const auto& [id, e] : index.clips) {
    // With both flags set, unpinned_only decides; with neither, pinned clips go too.
    bool take = unpinned_only ? !e.is_pinned : pinned_only ? e.is_pinned : true;
    if (take) selected.push_back(id);
  }
  for (const auto& id : selected) {
    index.tombstones[id] = now;
    index.clips.erase(id);
    unlink_blob(paths, id);
  }
  QF_CHECK(save_vault_index_after_removal(paths, std::move(index)));
  // Comes after the save, when the stored index no longer lists the cleared clips.
  sweep_orphan_blobs(paths);
  return static_cast<uint64_t>(selected.size());
}

Result<bool> apply_peer_clip_state(const VaultPaths& paths, std::string_view clip_id, std::optional<int64_t> timestamp_ms,
                                   bool pinned) {
  QF_TRY(lock, lock_vault_index(paths));
  QF_TRY(index, load_vault_index(paths));
  auto it = index.clips.find(std::string(clip_id));
  if (it == index.clips.end()) return false;
  StoredClipEntry& e = it->second;
  // A later peer time brings its pin state along. An equal, older or missing time leaves the local
  // timestamp alone, so a clip does not move back, but a differing pin state is still taken. With
  // a local time of 100, a peer's 90 and the same pin state change nothing and return false.
  if (timestamp_ms && *timestamp_ms > e.timestamp_ms) {
    e.timestamp_ms = *timestamp_ms;
    e.is_pinned = pinned;
  } else if (e.is_pinned != pinned) {
    e.is_pinned = pinned;
  } else {
    return false;
  }
  QF_CHECK(save_vault_index(paths, std::move(index)));
  return true;
}

// Takes an id and not a reference: "3" is looked up as an id, not as the third clip.
Result<std::optional<StoredClipEntry>> find_vault_clip(const VaultPaths& paths, std::string_view clip_id) {
  QF_TRY(snapshot, load_vault_index_snapshot(paths));
  auto rank = snapshot->rank_of(clip_id);
  if (!rank) return std::optional<StoredClipEntry>{};
  return std::optional<StoredClipEntry>(snapshot->entry_at(*rank));
}

bool is_clip_tombstoned(const VaultPaths& paths, std::string_view clip_id) {
  auto snapshot = load_vault_index_snapshot(paths);
  // An index that cannot be read also answers false, so false does not prove that the clip was
  // never deleted.
  return snapshot && (*snapshot)->tombstone_time(clip_id).has_value();
}

}  // namespace qf::vault
