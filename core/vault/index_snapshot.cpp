#include "core/vault/index_snapshot.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/base/fs.hpp"
#include "core/base/huge_pages.hpp"

namespace qf::vault {

namespace {

constexpr std::string_view kMagic = "QFIXSNP2";
constexpr std::string_view kNewsMagic = "QFIXSNN1";
// Header: magic, the index file's stamp, counts, table offsets, total size,
// then the tag of everything else (snapshot_tag).
constexpr size_t kTagAt = 96;
constexpr size_t kTagBytes = crypto_onetimeauth_BYTES;
constexpr size_t kHeaderBytes = kTagAt + kTagBytes;
// The news file's header: magic, the index file's stamp, the stamp the main
// snapshot copies, the record count.
constexpr size_t kNewsHeaderBytes = 80;
// Clips kept in the news file before the main snapshot takes them in: each
// store rewrites the news, so it stays small.
constexpr size_t kMaxNews = 256;
constexpr uint64_t kMaxNewsBytes = 16u << 20;
// A snapshot is as large as its records; this bounds what a reader maps.
constexpr uint64_t kMaxSnapshotBytes = 1ull << 30;

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}
void put_u64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}
void put_bytes(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}
void put_stamp(std::string& out, const IndexFileStamp& s) {
  put_u64(out, s.size);
  put_u64(out, s.inode);
  put_u64(out, static_cast<uint64_t>(s.mtime_sec));
  put_u64(out, static_cast<uint64_t>(s.mtime_nsec));
}
void set_u64(std::string& out, size_t at, uint64_t v) { std::memcpy(out.data() + at, &v, 8); }

// A checksum of a whole snapshot file but its tag field: Poly1305 under a
// fixed key, at several GB/s. It guards against damage (a crash, a cut, a
// stray write), not against forgery: whoever can write the vault folder can
// read the vault's key beside it. A file that matches its tag is one the
// encoder below wrote, and what it writes passes the deep check (the fuzz
// target checks that on every input), so an opened file needs no deep walk.
void snapshot_tag(std::string_view bytes, unsigned char out[kTagBytes]) {
  static const unsigned char kKey[crypto_onetimeauth_KEYBYTES] = {'q', 'u', 'i', 'l', 'l', 'f', 'e', 'r', 'n',
                                                                   '-', 's', 'n', 'a', 'p', 's', 'h', 'o', 't'};
  // Picks the vector implementation (four times the plain one's speed).
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  crypto_onetimeauth_state st;
  crypto_onetimeauth_init(&st, kKey);
  crypto_onetimeauth_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()), kTagAt);
  crypto_onetimeauth_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()) + kHeaderBytes,
                            bytes.size() - kHeaderBytes);
  crypto_onetimeauth_final(&st, out);
}

bool tag_matches(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return false;
  unsigned char tag[kTagBytes];
  snapshot_tag(bytes, tag);
  return sodium_memcmp(tag, bytes.data() + kTagAt, kTagBytes) == 0;
}

uint32_t get_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t get_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
IndexFileStamp get_stamp(const char* p) {
  return IndexFileStamp{get_u64(p), get_u64(p + 8), static_cast<int64_t>(get_u64(p + 16)),
                        static_cast<int64_t>(get_u64(p + 24))};
}

// A bounds-checked walk over records.
struct Cursor {
  std::string_view buf;
  size_t at = 0;
  bool ok = true;
  std::string_view bytes() {
    if (!ok || buf.size() - at < 4) return ok = false, std::string_view{};
    uint32_t n = get_u32(buf.data() + at);
    at += 4;
    if (buf.size() - at < n) return ok = false, std::string_view{};
    std::string_view s = buf.substr(at, n);
    at += n;
    return s;
  }
  uint64_t u64() {
    if (!ok || buf.size() - at < 8) return ok = false, 0;
    uint64_t v = get_u64(buf.data() + at);
    at += 8;
    return v;
  }
  uint32_t u32() {
    if (!ok || buf.size() - at < 4) return ok = false, 0;
    uint32_t v = get_u32(buf.data() + at);
    at += 4;
    return v;
  }
  uint8_t u8() {
    if (!ok || buf.size() - at < 1) return ok = false, 0;
    return static_cast<uint8_t>(buf[at++]);
  }
};

// Record: key, clip id, origin, timestamp, size, ttl, pinned, the types
// (main type first), nonce, digest.
void put_record(std::string& out, std::string_view key, const StoredClipEntry& e) {
  put_bytes(out, key);
  put_bytes(out, e.clip_id);
  put_bytes(out, e.origin_node_id);
  put_u64(out, static_cast<uint64_t>(e.timestamp_ms));
  put_u64(out, e.payload_size_bytes);
  put_u64(out, static_cast<uint64_t>(e.ttl_seconds));
  out += static_cast<char>(e.is_pinned ? 1 : 0);
  put_u32(out, static_cast<uint32_t>(e.mime_types.size()));
  for (const auto& m : e.mime_types) put_bytes(out, m);
  put_bytes(out, e.nonce);
  put_bytes(out, e.content_digest);
}

struct RecordHead {
  std::string_view key, clip_id, origin;
  int64_t timestamp = 0;
  uint64_t size = 0;
  int64_t ttl = 0;
  bool pinned = false;
  uint32_t mime_count = 0;
};

RecordHead read_head(Cursor& c) {
  RecordHead h;
  h.key = c.bytes();
  h.clip_id = c.bytes();
  h.origin = c.bytes();
  h.timestamp = static_cast<int64_t>(c.u64());
  h.size = c.u64();
  h.ttl = static_cast<int64_t>(c.u64());
  uint8_t p = c.u8();
  if (p > 1) c.ok = false;
  h.pinned = p == 1;
  h.mime_count = c.u32();
  return h;
}

// The record's key and entry; the cursor's ok says whether it was whole.
std::pair<std::string, StoredClipEntry> read_record(Cursor& c) {
  RecordHead h = read_head(c);
  StoredClipEntry e;
  e.clip_id = std::string(h.clip_id);
  e.origin_node_id = std::string(h.origin);
  e.timestamp_ms = h.timestamp;
  e.payload_size_bytes = h.size;
  e.ttl_seconds = h.ttl;
  e.is_pinned = h.pinned;
  if (c.ok) e.mime_types.reserve(std::min<uint32_t>(h.mime_count, 64));
  for (uint32_t m = 0; c.ok && m < h.mime_count; ++m) e.mime_types.emplace_back(c.bytes());
  e.nonce = std::string(c.bytes());
  e.content_digest = std::string(c.bytes());
  return {std::string(h.key), std::move(e)};
}

// sort_newest_first's order: later time first, then the greater id.
bool newer(int64_t ta, std::string_view ia, int64_t tb, std::string_view ib) {
  if (ta != tb) return ta > tb;
  return ia > ib;
}

}  // namespace

struct IndexSnapshot::Storage {
  const char* data = nullptr;
  size_t size = 0;
  void* large = nullptr;  // when read from its file (allocate_large)
  std::string owned;      // when made in memory
  ~Storage() {
    if (large) deallocate_large(large, size);
  }
};

IndexFileStamp index_stamp_of(const struct stat& st) {
  IndexFileStamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000) {
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
  }
  return s;
}

fs::path index_snapshot_path(const fs::path& index_path) {
  fs::path p = index_path;
  p += ".snap";
  return p;
}

fs::path index_snapshot_news_path(const fs::path& index_path) {
  fs::path p = index_path;
  p += ".snap-new";
  return p;
}

namespace {

// The main snapshot of `sorted` (newest first, with the keys they are filed
// under; each record given either as an entry or as the encoded bytes of
// one) and of `tombs`.
struct Row {
  std::string_view key;
  const StoredClipEntry* entry = nullptr;
  std::string_view encoded;  // when no entry
  bool pinned = false;
};

std::string encode_rows(const std::vector<Row>& rows, std::vector<std::pair<std::string_view, int64_t>> tombs,
                        std::string_view tomb_section, size_t tomb_count, const IndexFileStamp& stamp) {
  const size_t n = rows.size();
  std::vector<uint32_t> bykey(n);
  for (size_t i = 0; i < n; ++i) bykey[i] = static_cast<uint32_t>(i);
  std::sort(bykey.begin(), bykey.end(), [&](uint32_t a, uint32_t b) { return rows[a].key < rows[b].key; });
  size_t pinned = 0;
  size_t record_bytes = 0;
  for (const auto& r : rows) {
    pinned += r.pinned ? 1 : 0;
    record_bytes += r.entry ? 64 + r.key.size() * 2 : r.encoded.size();
  }
  std::sort(tombs.begin(), tombs.end());

  std::string out;
  out.reserve(kHeaderBytes + tomb_section.size() + tombs.size() * 48 + n * 12 + record_bytes);
  out.append(kMagic);
  put_stamp(out, stamp);
  put_u64(out, n);
  put_u64(out, pinned);
  put_u64(out, tomb_section.empty() ? tombs.size() : tomb_count);
  const size_t offsets_at = out.size();
  for (int i = 0; i < 4; ++i) put_u64(out, 0);  // order table, key table, tombstones, total size
  out.append(kTagBytes, '\0');
  set_u64(out, offsets_at + 16, out.size());
  if (!tomb_section.empty()) {
    out.append(tomb_section);
  } else {
    for (const auto& [id, t] : tombs) {
      put_bytes(out, id);
      put_u64(out, static_cast<uint64_t>(t));
    }
  }
  set_u64(out, offsets_at + 8, out.size());
  for (uint32_t r : bykey) put_u32(out, r);
  const size_t order_at = out.size();
  set_u64(out, offsets_at, order_at);
  out.resize(out.size() + 8 * n);
  for (size_t i = 0; i < n; ++i) {
    set_u64(out, order_at + 8 * i, out.size());
    if (rows[i].entry)
      put_record(out, rows[i].key, *rows[i].entry);
    else
      out.append(rows[i].encoded);
  }
  set_u64(out, offsets_at + 24, out.size());
  snapshot_tag(out, reinterpret_cast<unsigned char*>(out.data() + kTagAt));
  return out;
}

}  // namespace

std::string encode_index_snapshot(const VaultIndex& index, const IndexFileStamp& stamp) {
  std::vector<Row> rows;
  rows.reserve(index.clips.size());
  for (const auto& [k, e] : index.clips) rows.push_back(Row{k, &e, {}, e.is_pinned});
  // Newest first as sort_newest_first orders; keys break the remaining ties,
  // which only entries filed under another key than their id can have.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (newer(a.entry->timestamp_ms, a.entry->clip_id, b.entry->timestamp_ms, b.entry->clip_id)) return true;
    if (newer(b.entry->timestamp_ms, b.entry->clip_id, a.entry->timestamp_ms, a.entry->clip_id)) return false;
    return a.key < b.key;
  });
  std::vector<std::pair<std::string_view, int64_t>> tombs(index.tombstones.begin(), index.tombstones.end());
  return encode_rows(rows, std::move(tombs), {}, 0, stamp);
}

std::string_view IndexSnapshot::bytes() const { return {storage_->data, storage_->size}; }

std::shared_ptr<const IndexSnapshot> IndexSnapshot::in_memory(std::string bytes, bool deep) {
  auto storage = std::make_shared<Storage>();
  storage->owned = std::move(bytes);
  storage->data = storage->owned.data();
  storage->size = storage->owned.size();
  std::shared_ptr<IndexSnapshot> s(new IndexSnapshot());
  s->storage_ = std::move(storage);
  if (!s->validate(deep)) return nullptr;
  return s;
}

std::shared_ptr<const IndexSnapshot> IndexSnapshot::from_bytes(std::string bytes) {
  return in_memory(std::move(bytes), true);
}

std::shared_ptr<const IndexSnapshot> IndexSnapshot::from_own_encoding(std::string bytes) {
  return in_memory(std::move(bytes), false);
}

namespace {

// The main snapshot file mapped, when it copies an index of `stamp`.
std::shared_ptr<IndexSnapshot::Storage> map_main(const fs::path& index_path, const IndexFileStamp& stamp) {
  auto fd = open_own_file(index_snapshot_path(index_path));
  if (!fd) return nullptr;
  std::shared_ptr<IndexSnapshot::Storage> storage;
  struct stat st;
  char head[kHeaderBytes];
  // The stamp is compared before the rest is mapped: a stale snapshot costs one read.
  if (::fstat(*fd, &st) == 0 && st.st_size >= static_cast<off_t>(kHeaderBytes) &&
      static_cast<uint64_t>(st.st_size) <= kMaxSnapshotBytes &&
      ::pread(*fd, head, kHeaderBytes, 0) == static_cast<ssize_t>(kHeaderBytes) &&
      std::string_view(head, 8) == kMagic && get_stamp(head + 8) == stamp) {
    // Read into huge pages rather than mapped: the tag and the lookups then
    // walk a few large pages, where a mapping of the file's 4 KiB pages cost
    // three times as much under hypervisors whose page walks are slow.
    const size_t size = static_cast<size_t>(st.st_size);
    auto owned = std::make_shared<IndexSnapshot::Storage>();
    owned->large = allocate_large(size);
    owned->size = size;
    owned->data = static_cast<const char*>(owned->large);
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(*fd, static_cast<char*>(owned->large) + got, size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == size) storage = std::move(owned);
  }
  ::close(*fd);
  return storage;
}

}  // namespace

struct IndexSnapshot::MainFile {
  dev_t dev;
  ino_t ino;
  off_t size;
  time_t sec;
  long nsec;
  bool operator==(const MainFile&) const = default;
};

struct IndexSnapshot::LastMain {
  fs::path path;
  MainFile file{};
  std::shared_ptr<const IndexSnapshot> snapshot;
};

std::mutex& IndexSnapshot::last_main_mutex() {
  static std::mutex mu;
  return mu;
}

IndexSnapshot::LastMain& IndexSnapshot::last_main() {
  static LastMain last;
  return last;
}

std::shared_ptr<const IndexSnapshot> IndexSnapshot::open(const fs::path& index_path, const IndexFileStamp& stamp) {
  // The news file, when it completes this very index file, names the state
  // the main snapshot must copy; otherwise the main snapshot must copy the
  // index file itself. A reader that parsed the index writes a main snapshot
  // of it and leaves the news as they were: that one is tried too.
  if (auto news = read_own_file_capped(index_snapshot_news_path(index_path), kMaxNewsBytes);
      news && news->size() >= kNewsHeaderBytes && std::string_view(*news).substr(0, 8) == kNewsMagic &&
      get_stamp(news->data() + 8) == stamp) {
    std::vector<std::pair<std::string, StoredClipEntry>> head;
    uint64_t k = get_u64(news->data() + 72);
    Cursor c{*news, kNewsHeaderBytes};
    for (uint64_t i = 0; k <= kMaxNews && i < k && c.ok; ++i) head.push_back(read_record(c));
    if (k <= kMaxNews && c.ok && c.at == news->size())
      if (auto s = open_main(index_path, get_stamp(news->data() + 40), std::move(head), stamp)) return s;
  }
  return open_main(index_path, stamp, {}, stamp);
}

std::shared_ptr<const IndexSnapshot> IndexSnapshot::open_main(const fs::path& index_path, const IndexFileStamp& main_stamp,
                                                              std::vector<std::pair<std::string, StoredClipEntry>> head,
                                                              const IndexFileStamp& stamp) {
  // The main snapshot changes once in 256 stores while its news change with
  // each: the one this process last validated is taken again while its file
  // is the same one, so a `watch` pays for the news alone.
  const fs::path main_path = index_snapshot_path(index_path);
  struct stat main_st;
  if (::stat(main_path.c_str(), &main_st) != 0) return nullptr;
  const MainFile file{main_st.st_dev, main_st.st_ino, main_st.st_size, main_st.st_mtim.tv_sec, main_st.st_mtim.tv_nsec};
  std::shared_ptr<IndexSnapshot> s;
  {
    std::lock_guard lk(last_main_mutex());
    LastMain& last = last_main();
    if (last.snapshot && last.path == main_path && last.file == file && last.snapshot->base_stamp_ == main_stamp)
      s.reset(new IndexSnapshot(*last.snapshot));
  }
  if (!s) {
    auto storage = map_main(index_path, main_stamp);
    if (!storage) return nullptr;
    s.reset(new IndexSnapshot());
    s->storage_ = std::move(storage);
    if (!tag_matches({s->storage_->data, s->storage_->size}) || !s->validate(false)) return nullptr;
    std::lock_guard lk(last_main_mutex());
    last_main() = LastMain{main_path, file, std::make_shared<IndexSnapshot>(*s)};
  }
  if (!s->attach_head(std::move(head))) return nullptr;
  s->stamp_ = stamp;
  return s;
}

// Every offset and length is checked once here, so the readers below can
// trust them: a snapshot cut short or overwritten by a crash is refused
// whole, never read half. Files opened from disk are checked by their tag
// instead of the deep walk (snapshot_tag says why).
bool IndexSnapshot::validate(bool deep) {
  const size_t size = storage_->size;
  const char* h = storage_->data;
  if (size < kHeaderBytes || bytes().substr(0, 8) != kMagic) return false;
  stamp_ = base_stamp_ = get_stamp(h + 8);
  uint64_t n = get_u64(h + 40), pinned = get_u64(h + 48), tombs = get_u64(h + 56);
  order_off_ = get_u64(h + 64);
  bykey_off_ = get_u64(h + 72);
  tomb_off_ = get_u64(h + 80);
  if (get_u64(h + 88) != size) return false;
  if (n >= UINT32_MAX || tombs > size || pinned > n) return false;
  if (tomb_off_ != kHeaderBytes || bykey_off_ < tomb_off_ || bykey_off_ > size || (size - bykey_off_) / 4 < n ||
      order_off_ != bykey_off_ + 4 * n || (size - order_off_) / 8 < n)
    return false;
  base_clips_ = n;
  base_pinned_ = pinned_ = pinned;
  tombs_ = tombs;

  Cursor t{bytes().substr(0, bykey_off_), tomb_off_};
  std::string_view prev;
  tomb_offsets_.clear();
  tomb_offsets_.reserve(tombs);
  for (uint64_t i = 0; i < tombs; ++i) {
    tomb_offsets_.push_back(static_cast<uint32_t>(t.at));
    std::string_view id = t.bytes();
    t.u64();
    if (!t.ok || (i > 0 && !(prev < id))) return false;
    prev = id;
  }
  if (t.at != bykey_off_) return false;
  if (!deep) return true;

  // Records follow the order table back to back, newest first.
  size_t expect = order_off_ + 8 * n;
  size_t pinned_seen = 0;
  std::optional<std::pair<int64_t, std::string_view>> last;
  for (size_t r = 0; r < n; ++r) {
    if (get_u64(h + order_off_ + 8 * r) != expect) return false;
    Cursor c{bytes(), expect};
    RecordHead head = read_head(c);
    for (uint32_t m = 0; c.ok && m < head.mime_count; ++m) c.bytes();
    c.bytes();
    c.bytes();
    if (!c.ok) return false;
    if (last && newer(head.timestamp, head.clip_id, last->first, last->second)) return false;
    last.emplace(head.timestamp, head.clip_id);
    pinned_seen += head.pinned ? 1 : 0;
    expect = c.at;
  }
  if (expect != size || pinned_seen != pinned) return false;
  std::vector<bool> seen(n, false);
  std::string_view prev_key;
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = get_u32(h + bykey_off_ + 4 * i);
    if (r >= n || seen[r]) return false;
    seen[r] = true;
    Cursor c{bytes(), get_u64(h + order_off_ + 8 * r)};
    std::string_view k = c.bytes();
    if (i > 0 && !(prev_key < k)) return false;
    prev_key = k;
  }
  return true;
}

// The news are newer than every clip of the main snapshot, in order, under
// keys it does not hold.
bool IndexSnapshot::attach_head(std::vector<std::pair<std::string, StoredClipEntry>> head) {
  for (size_t i = 0; i < head.size(); ++i) {
    const StoredClipEntry& e = head[i].second;
    if (i + 1 < head.size() && !newer(e.timestamp_ms, e.clip_id, head[i + 1].second.timestamp_ms, head[i + 1].second.clip_id))
      return false;
    if (base_rank_of(head[i].first)) return false;
    for (size_t j = 0; j < i; ++j)
      if (head[j].first == head[i].first) return false;
  }
  if (!head.empty() && base_clips_ > 0) {
    const StoredClipEntry& oldest = head.back().second;
    Cursor c{bytes(), get_u64(storage_->data + order_off_)};
    RecordHead top = read_head(c);
    if (!newer(oldest.timestamp_ms, oldest.clip_id, top.timestamp, top.clip_id)) return false;
  }
  pinned_ = base_pinned_;
  for (const auto& [k, e] : head) pinned_ += e.is_pinned ? 1 : 0;
  head_ = std::move(head);
  return true;
}

std::optional<int64_t> IndexSnapshot::newest_timestamp() const {
  if (clip_count() == 0) return std::nullopt;
  return timestamp_at(0);
}

std::string_view IndexSnapshot::key_at(size_t rank) const {
  if (rank < head_.size()) return head_[rank].first;
  Cursor c{bytes(), get_u64(storage_->data + order_off_ + 8 * base_rank(rank))};
  return c.bytes();
}

std::string_view IndexSnapshot::clip_id_at(size_t rank) const {
  if (rank < head_.size()) return head_[rank].second.clip_id;
  Cursor c{bytes(), get_u64(storage_->data + order_off_ + 8 * base_rank(rank))};
  c.bytes();
  return c.bytes();
}

int64_t IndexSnapshot::timestamp_at(size_t rank) const {
  if (rank < head_.size()) return head_[rank].second.timestamp_ms;
  Cursor c{bytes(), get_u64(storage_->data + order_off_ + 8 * base_rank(rank))};
  return read_head(c).timestamp;
}

StoredClipEntry IndexSnapshot::entry_at(size_t rank) const {
  if (rank < head_.size()) return head_[rank].second;
  Cursor c{bytes(), get_u64(storage_->data + order_off_ + 8 * base_rank(rank))};
  return read_record(c).second;
}

std::optional<size_t> IndexSnapshot::base_rank_of(std::string_view key) const {
  size_t lo = 0, hi = base_clips_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    uint32_t r = get_u32(storage_->data + bykey_off_ + 4 * mid);
    Cursor c{bytes(), get_u64(storage_->data + order_off_ + 8 * r)};
    std::string_view k = c.bytes();
    if (k == key) return r;
    if (k < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

std::optional<size_t> IndexSnapshot::rank_of(std::string_view key) const {
  for (size_t i = 0; i < head_.size(); ++i)
    if (head_[i].first == key) return i;
  if (auto r = base_rank_of(key)) return *r + head_.size();
  return std::nullopt;
}

std::vector<size_t> IndexSnapshot::ranks_of_size(std::string_view main, uint64_t size_a, uint64_t size_b) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < head_.size(); ++i) {
    const StoredClipEntry& e = head_[i].second;
    if ((e.payload_size_bytes == size_a || e.payload_size_bytes == size_b) && !e.mime_types.empty() &&
        e.mime_types.front() == main)
      out.push_back(i);
  }
  for (size_t r = 0; r < base_clips_; ++r) {
    Cursor c{bytes(), get_u64(storage_->data + order_off_ + 8 * r)};
    RecordHead h = read_head(c);
    if (h.size != size_a && h.size != size_b) continue;
    if (h.mime_count == 0 || c.bytes() != main) continue;
    out.push_back(r + head_.size());
  }
  return out;
}

std::optional<int64_t> IndexSnapshot::tombstone_time(std::string_view clip_id) const {
  auto it = std::lower_bound(tomb_offsets_.begin(), tomb_offsets_.end(), clip_id, [&](uint32_t off, std::string_view id) {
    Cursor c{bytes(), off};
    return c.bytes() < id;
  });
  if (it == tomb_offsets_.end()) return std::nullopt;
  Cursor c{bytes(), *it};
  if (c.bytes() != clip_id) return std::nullopt;
  return static_cast<int64_t>(c.u64());
}

VaultIndex IndexSnapshot::to_index() const {
  VaultIndex index;
  index.clips.reserve(clip_count());
  for (const auto& [k, e] : head_) index.clips.emplace(k, e);
  for (size_t r = 0; r < base_clips_; ++r) {
    Cursor c{bytes(), get_u64(storage_->data + order_off_ + 8 * r)};
    auto [k, e] = read_record(c);
    index.clips.emplace(std::move(k), std::move(e));
  }
  index.tombstones.reserve(tombs_);
  for (uint32_t off : tomb_offsets_) {
    Cursor c{bytes(), off};
    std::string id(c.bytes());
    index.tombstones.emplace(std::move(id), static_cast<int64_t>(c.u64()));
  }
  return index;
}

namespace {

void write_news(const fs::path& index_path, const IndexFileStamp& stamp, const IndexFileStamp& base,
                const std::vector<std::pair<std::string, StoredClipEntry>>& head) {
  std::string news;
  news.append(kNewsMagic);
  put_stamp(news, stamp);
  put_stamp(news, base);
  put_u64(news, head.size());
  for (const auto& [k, e] : head) put_record(news, k, e);
  (void)write_file_atomic(index_snapshot_news_path(index_path), news, 0600, StaleTemporaries::kRemove,
                          Durability::kCache);
}

}  // namespace

std::shared_ptr<const IndexSnapshot> IndexSnapshot::restamped(const fs::path& index_path,
                                                              const IndexFileStamp& stamp) const {
  if (head_.size() > kMaxNews) return nullptr;
  write_news(index_path, stamp, base_stamp_, head_);
  std::shared_ptr<IndexSnapshot> s(new IndexSnapshot(*this));
  s->stamp_ = stamp;
  return s;
}

std::shared_ptr<const IndexSnapshot> IndexSnapshot::add_newest(const fs::path& index_path, std::string key,
                                                               const StoredClipEntry& entry,
                                                               const IndexFileStamp& stamp) const {
  if (clip_count() > 0 && !newer(entry.timestamp_ms, entry.clip_id, timestamp_at(0), clip_id_at(0))) return nullptr;
  std::vector<std::pair<std::string, StoredClipEntry>> head;
  head.reserve(head_.size() + 1);
  head.emplace_back(std::move(key), entry);
  head.insert(head.end(), head_.begin(), head_.end());

  if (head.size() <= kMaxNews) {
    // Only the news file is written: the main snapshot stays as it is.
    write_news(index_path, stamp, base_stamp_, head);
    std::shared_ptr<IndexSnapshot> s(new IndexSnapshot(*this));
    s->stamp_ = stamp;
    s->pinned_ = pinned_ + (entry.is_pinned ? 1 : 0);
    s->head_ = std::move(head);
    return s;
  }

  // The news are taken into a new main snapshot; its records are copied as
  // they are encoded.
  std::vector<Row> rows;
  rows.reserve(head.size() + base_clips_);
  for (const auto& [k, e] : head) rows.push_back(Row{k, &e, {}, e.is_pinned});
  for (size_t r = 0; r < base_clips_; ++r) {
    size_t from = get_u64(storage_->data + order_off_ + 8 * r);
    size_t to = r + 1 < base_clips_ ? get_u64(storage_->data + order_off_ + 8 * (r + 1)) : storage_->size;
    Cursor c{bytes(), from};
    RecordHead h = read_head(c);
    rows.push_back(Row{h.key, nullptr, bytes().substr(from, to - from), h.pinned});
  }
  std::string encoded = encode_rows(rows, {}, bytes().substr(tomb_off_, bykey_off_ - tomb_off_), tombs_, stamp);
  write_index_snapshot(index_path, encoded);
  (void)::unlink(index_snapshot_news_path(index_path).c_str());
  return from_own_encoding(std::move(encoded));
}

void remove_index_snapshots(const fs::path& index_path) {
  (void)::unlink(index_snapshot_path(index_path).c_str());
  (void)::unlink(index_snapshot_news_path(index_path).c_str());
}

void write_index_snapshot(const fs::path& index_path, std::string_view encoded) {
  // No fsync: a snapshot lost to a crash is rebuilt by the next reader, and
  // one cut short is refused whole by validate().
  (void)write_file_atomic(index_snapshot_path(index_path), encoded, 0600, StaleTemporaries::kRemove,
                          Durability::kCache);
}

}  // namespace qf::vault
