/*
 * Keeps the newest clips of a vault in a side file that shares the index's JSON form, opened by
 * the stamp of the index it was written beside. The path is derived from the index's name, and
 * reading, parsing and merging then bring the clips back into a VaultIndex. A missing journal is
 * an ordinary empty result, while one that can't be read or parsed is an error. Retiring unlinks
 * the journal, so the merged index must already be saved by then.
 */
#include "core/vault/index_journal.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/config/mesh_names.hpp"

namespace qf::vault {

fs::path index_journal_path(const fs::path& index_path) {
  const std::string name = index_path.filename().native();
  // A journal's own name also starts with "index-" and ends with ".json"; the backslash keeps it
  // from getting a journal of its own.
  if (name.find('\\') != std::string::npos) return {};
  if (name == "index.json") return index_path.parent_path() / index_journal_file_name("default");
  if (name.size() <= 11 || !name.starts_with("index-") || !name.ends_with(".json")) return {};
  // Drops the 6 characters of "index-" and the 5 of ".json": "index-work.json" has 15, so 4
  // remain, "work".
  return index_path.parent_path() / index_journal_file_name(std::string_view(name).substr(6, name.size() - 11));
}

bool is_index_journal_name(std::string_view file_name) {
  return file_name.starts_with("index-") && file_name.ends_with("\\journal.json");
}

IndexFileStamp index_state_stamp(const std::optional<IndexFileStamp>& index,
                                 const std::optional<IndexFileStamp>& journal) {
  if (!journal) return index.value_or(IndexFileStamp{});
  // Both stamps hashed: any change to either file changes the state's name.
  auto put = [](unsigned char* at, const IndexFileStamp& s) {
    const uint64_t v[4] = {s.size, s.inode, static_cast<uint64_t>(s.mtime_sec), static_cast<uint64_t>(s.mtime_nsec)};
    std::memcpy(at, v, sizeof v);
  };
  // Bytes 0-31 hold the index's stamp, byte 32 whether there is an index, bytes 33-64 the
  // journal's stamp. The flag tells a missing index from one whose stamp is all zeros.
  unsigned char in[65] = {};
  if (index) put(in, *index);
  in[32] = index ? 1 : 0;
  put(in + 33, *journal);
  // The third word loses its top two bits below, so adding 1000000000 can't overflow int64_t.
  uint64_t h[3];
  crypto_generichash(reinterpret_cast<unsigned char*>(h), sizeof h, in, sizeof in, nullptr, 0);
  IndexFileStamp s;
  s.size = index ? index->size : 0;
  s.inode = h[0];
  s.mtime_sec = static_cast<int64_t>(h[1]);
  // No file's nanoseconds reach a second: never the stamp of a lone index.
  s.mtime_nsec = static_cast<int64_t>(1000000000ull + (h[2] >> 2));
  return s;
}

namespace {

constexpr std::string_view kBesideHead = "{\n  \"index\": [";

// The stamp in the journal's first member; nothing when it is not there in
// the form serialize_index_journal writes.
std::optional<IndexFileStamp> stamp_beside(std::string_view text) {
  if (!text.starts_with(kBesideHead)) return std::nullopt;
  const char* p = text.data() + kBesideHead.size();
  const char* end = text.data() + text.size();
  // Signed because the writer casts size and inode to int64_t; casting back restores values above
  // INT64_MAX too.
  int64_t v[4];
  for (int i = 0; i < 4; ++i) {
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
    std::string_view sep = i < 3 ? ", " : "]";
    // The length is compared first, so the view never reaches past the text's end.
    if (static_cast<size_t>(end - p) < sep.size() || std::string_view(p, sep.size()) != sep) return std::nullopt;
    p += sep.size();
  }
  return IndexFileStamp{static_cast<uint64_t>(v[0]), static_cast<uint64_t>(v[1]), v[2], v[3]};
}

}  // namespace

std::string serialize_index_journal(const IndexJournal& journal) {
  std::string body = serialize_vault_index(journal.clips);  // "{\n  \"clips\": ..."
  if (!journal.beside) return body;
  const IndexFileStamp& b = *journal.beside;
  // The body's own "{\n" is cut because kBesideHead already has it. A stamp of 10, 20, 30, 40
  // gives a first member "index": [10, 20, 30, 40], with the clips after it.
  return fmt::format("{}{}, {}, {}, {}],\n{}", kBesideHead, static_cast<int64_t>(b.size), static_cast<int64_t>(b.inode),
                     b.mtime_sec, b.mtime_nsec, std::string_view(body).substr(2));
}

Result<std::optional<IndexJournal>> read_index_journal(const fs::path& journal_path) {
  auto text = read_own_file_capped(journal_path, kMaxJournalBytes);
  if (!text) {
    if (text.error().os_code == ENOENT) return std::optional<IndexJournal>();
    return Error(fmt::format("The vault journal {} could not be read; it holds the newest clips. Move it aside to "
                             "use the vault without them",
                             journal_path.native()),
                 std::move(text).error());
  }
  std::string why;
  auto parsed = parse_index_journal(*text, &why);
  if (!parsed)
    return Error(fmt::format("The vault journal {} is damaged ({}); it holds the newest clips. Move it aside to "
                             "use the vault without them",
                             journal_path.native(), why.empty() ? "not a valid index" : why));
  return parsed;
}

std::optional<IndexJournal> parse_index_journal(std::string_view text, std::string* why) {
  auto parsed = parse_vault_index(text, why);
  if (!parsed) return std::nullopt;
  parsed->tombstones.clear();
  // A missing or malformed stamp doesn't reject the journal; its clips are returned with `beside`
  // empty.
  return IndexJournal{std::move(*parsed), stamp_beside(text)};
}

void merge_index_journal(VaultIndex& index, VaultIndex&& journal) {
  // Compared by the key a clip is filed under. The index's copy wins, and a tombstone keeps a
  // deleted clip from coming back.
  for (auto& [key, e] : journal.clips)
    if (!index.clips.contains(key) && !index.tombstones.contains(key)) index.clips.emplace(key, std::move(e));
}

void retire_index_journal(const fs::path& index_path) {
  const fs::path journal = index_journal_path(index_path);
  if (journal.empty()) return;
  if (auto j = read_index_journal(journal); !j) {
    // Its clips may be wanted when it is repaired: kept, or left in place.
    if (!preserve_corrupt_file(journal, "not a valid index")) return;
  } else if (!*j) {
    return;
  }
  (void)::unlink(journal.c_str());
  // Snapshot names are built from the path they are given, so this removes those of the journal
  // and leaves the index's in place.
  remove_index_snapshots(journal);
}

}  // namespace qf::vault
