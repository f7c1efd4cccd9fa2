#include "core/vault/index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/vault/content_digest.hpp"
#include "core/vault/index_journal.hpp"
#include "core/vault/index_order.hpp"
#include "core/vault/index_snapshot.hpp"
#include "core/vault/seal.hpp"

namespace qf::vault {

namespace {


using FileStamp = IndexFileStamp;

struct CachedVaultIndex {
  FileStamp stamp;
  // Shared with readers inside this module, which never change them. Either
  // may be missing: each is built from the other or from the files when
  // first asked for.
  std::shared_ptr<const VaultIndex> index;
  std::shared_ptr<const IndexSnapshot> snapshot;
  // The file did not parse; kept aside before anything is saved over it.
  bool corrupt = false;
  std::string why;
};

std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<std::string, CachedVaultIndex>& vault_index_cache() {
  static std::unordered_map<std::string, CachedVaultIndex> cache;
  return cache;
}
std::string cache_key(const fs::path& p) { return p.lexically_normal().native(); }

FileStamp stamp_of(const struct stat& st) { return index_stamp_of(st); }

// 64 hex digits as the 32 bytes they spell; empty otherwise.
std::string digest_from_hex(std::string_view hex) {
  if (hex.size() != 2 * kContentDigestBytes) return {};
  std::string out(kContentDigestBytes, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(static_cast<unsigned char>(hex[2 * i]));
    int lo = hex_digit_value(static_cast<unsigned char>(hex[2 * i + 1]));
    if (hi < 0 || lo < 0) return {};
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The index is read by a streaming decoder over the library's tokenizer:
// building a document first costs time quadratic in the number of clips
// (the ordered object rescans itself on every insert), and 30,000 clips are
// a real vault. The rules are those of the file: the same root or entry
// member twice is an error, the same clip id twice keeps the later entry,
// integers must be exact and in range, and unknown members are skipped.
class IndexDecoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  VaultIndex index;
  std::string why;

  bool null() override { return scalar(Scalar::kNull); }
  bool boolean(bool v) override {
    bool_ = v;
    return scalar(Scalar::kBool);
  }
  bool number_integer(number_integer_t v) override {
    if (v >= 0) return number_unsigned(static_cast<uint64_t>(v));
    neg_ = v;
    return scalar(Scalar::kNegative);
  }
  bool number_unsigned(number_unsigned_t v) override {
    pos_ = v;
    return scalar(Scalar::kUnsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::kFloat); }
  bool string(string_t& v) override {
    str_ = std::move(v);
    return scalar(Scalar::kString);
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    why = e.what();
    return false;
  }

  bool start_object(std::size_t) override {
    if (skip_) return ++skip_, true;
    switch (at_) {
      case At::kStart: at_ = At::kRoot; return true;
      case At::kRootValue:
        if (root_member_ == "clips") return at_ = At::kClips, true;
        if (root_member_ == "tombstones") return at_ = At::kTombstones, true;
        return fail("unexpected object");
      case At::kClipValue:
        entry_ = StoredClipEntry{};
        seen_ = 0;
        return at_ = At::kEntry, true;
      case At::kSkipValue: return skip_ = 1, true;
      default: return fail("unexpected object");
    }
  }
  bool end_object() override {
    if (skip_) return end_skipped();
    switch (at_) {
      case At::kRoot:
        if (!has_clips_) return fail("missing field `clips`");
        return at_ = At::kDone, true;
      case At::kClips:
      case At::kTombstones: at_ = At::kRoot; return true;
      case At::kEntry:
        if ((seen_ & kRequired) != kRequired) return fail("missing field in StoredClipEntry");
        index.clips.insert_or_assign(std::move(clip_key_), std::move(entry_));
        return at_ = At::kClips, true;
      default: return fail("unexpected end of object");
    }
  }
  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    if (at_ == At::kSkipValue) return skip_ = 1, true;
    if (at_ == At::kFieldValue && (field_ == Field::kMimeTypes || field_ == Field::kNonce))
      return at_ = At::kFieldArray, true;
    return fail("unexpected array");
  }
  bool end_array() override {
    if (skip_) return end_skipped();
    if (at_ != At::kFieldArray) return fail("unexpected end of array");
    return at_ = At::kEntry, true;
  }
  bool key(string_t& k) override {
    if (skip_) return true;
    switch (at_) {
      case At::kRoot:
        if (!root_seen_.insert(k).second) return fail("duplicate field `" + k + "`");
        if (k == "clips") has_clips_ = true;
        root_member_ = k;
        skip_from_entry_ = false;
        at_ = k == "clips" || k == "tombstones" ? At::kRootValue : At::kSkipValue;
        return true;
      case At::kClips: clip_key_ = std::move(k); return at_ = At::kClipValue, true;
      case At::kTombstones: tomb_key_ = std::move(k); return at_ = At::kTombValue, true;
      case At::kEntry:
        field_ = field_of(k);
        if (field_ == Field::kUnknown) {
          skip_from_entry_ = true;
          return at_ = At::kSkipValue, true;
        }
        if (seen_ & bit(field_)) return fail("duplicate field `" + k + "`");
        seen_ |= bit(field_);
        return at_ = At::kFieldValue, true;
      default: return fail("unexpected key");
    }
  }

 private:
  enum class At { kStart, kRoot, kRootValue, kClips, kClipValue, kTombstones, kTombValue, kEntry, kFieldValue,
                  kFieldArray, kSkipValue, kDone };
  enum class Scalar { kNull, kBool, kNegative, kUnsigned, kFloat, kString };
  enum class Field { kClipId, kOrigin, kTimestamp, kMimeTypes, kSize, kPinned, kTtl, kNonce, kDigest, kUnknown };
  static constexpr unsigned kRequired = 0xff;  // every field but the digest
  static Field field_of(std::string_view k) {
    static constexpr std::string_view kNames[] = {"clip_id",     "origin_node_id", "timestamp_ms",
                                                  "mime_types",  "payload_size_bytes", "is_pinned",
                                                  "ttl_seconds", "nonce",          "content_digest"};
    for (int i = 0; i < 9; ++i)
      if (k == kNames[i]) return static_cast<Field>(i);
    return Field::kUnknown;
  }
  static unsigned bit(Field f) { return 1u << static_cast<unsigned>(f); }

  bool fail(std::string m) {
    if (why.empty()) why = std::move(m);
    return false;
  }
  bool end_skipped() {
    if (--skip_ == 0) at_ = after_skip();
    return true;
  }
  At after_skip() const { return in_entry_skip() ? At::kEntry : At::kRoot; }
  bool in_entry_skip() const { return skip_from_entry_; }

  std::optional<int64_t> as_i64(Scalar k) const {
    if (k == Scalar::kNegative) return neg_;
    if (k == Scalar::kUnsigned && pos_ <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(pos_);
    return std::nullopt;
  }

  bool scalar(Scalar k) {
    if (skip_) return true;
    switch (at_) {
      case At::kSkipValue: at_ = after_skip(); return true;
      case At::kTombValue: {
        auto v = as_i64(k);
        if (!v) return fail("invalid tombstone time");
        index.tombstones.insert_or_assign(std::move(tomb_key_), *v);
        return at_ = At::kTombstones, true;
      }
      case At::kFieldValue: return field_value(k);
      case At::kFieldArray:
        if (field_ == Field::kMimeTypes) {
          if (k != Scalar::kString) return fail("invalid type in `mime_types`");
          entry_.mime_types.push_back(std::move(str_));
          return true;
        }
        if (k != Scalar::kUnsigned || pos_ > 255) return fail("invalid value in `nonce`");
        entry_.nonce.push_back(static_cast<char>(pos_));
        return true;
      default: return fail("unexpected value");
    }
  }

  bool field_value(Scalar k) {
    at_ = At::kEntry;
    switch (field_) {
      case Field::kClipId:
      case Field::kOrigin:
        if (k != Scalar::kString) return fail("invalid type for a text field");
        (field_ == Field::kClipId ? entry_.clip_id : entry_.origin_node_id) = std::move(str_);
        return true;
      case Field::kTimestamp:
      case Field::kTtl: {
        auto v = as_i64(k);
        if (!v) return fail("invalid value for an i64 field");
        (field_ == Field::kTimestamp ? entry_.timestamp_ms : entry_.ttl_seconds) = *v;
        return true;
      }
      case Field::kSize:
        if (k != Scalar::kUnsigned) return fail("invalid value for field `payload_size_bytes`");
        entry_.payload_size_bytes = pos_;
        return true;
      case Field::kPinned:
        if (k != Scalar::kBool) return fail("invalid type for field `is_pinned`");
        entry_.is_pinned = bool_;
        return true;
      case Field::kDigest:
        // Only a hint that is checked against the opened clip: a value that
        // is not one is left out rather than failing the whole vault.
        if (k == Scalar::kString) entry_.content_digest = digest_from_hex(str_);
        return true;
      default:
        return fail("invalid type for a list field");  // the arrays given as scalars
    }
  }

  At at_ = At::kStart;
  size_t skip_ = 0;
  bool skip_from_entry_ = false;
  bool has_clips_ = false;
  std::set<std::string> root_seen_;
  unsigned seen_ = 0;
  std::string root_member_, clip_key_, tomb_key_, str_;
  Field field_ = Field::kUnknown;
  StoredClipEntry entry_;
  bool bool_ = false;
  int64_t neg_ = 0;
  uint64_t pos_ = 0;
};

}  // namespace

std::optional<StoredClipEntry> insert_vault_clip(VaultIndex& index, StoredClipEntry entry) {
  std::optional<StoredClipEntry> old;
  auto it = index.clips.find(entry.clip_id);
  if (it != index.clips.end()) {
    old = std::move(it->second);
    it->second = std::move(entry);
  } else {
    std::string key = entry.clip_id;
    index.clips.emplace(std::move(key), std::move(entry));
  }
  return old;
}

StoredClipEntry clone_stored_clip_entry(const StoredClipEntry& e) { return e; }

Result<StateFileLock> lock_vault_index(const VaultPaths& paths) {
  // Each wait of the state-file lock ends after 10 s; a vault busy with many
  // writers gets a few of them before the edit gives up.
  auto lock = lock_state_file(paths.index_path);
  for (int retry = 0; retry < 5 && !lock && lock.error().os_code == ETIMEDOUT; ++retry)
    lock = lock_state_file(paths.index_path);
  if (!lock)
    return Error(fmt::format("Failed to lock vault index {}", quote_str(paths.index_path.native())),
                 std::move(lock).error());
  return lock;
}

std::optional<VaultIndex> parse_vault_index(std::string_view text, std::string* why) {
  IndexDecoder decoder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &decoder, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    if (why) *why = decoder.why.empty() ? std::string("not a valid index") : decoder.why;
    return std::nullopt;
  }
  return std::move(decoder.index);
}

namespace {

// The writer emits the layout of the one pretty JSON writer (two-space
// indent, raw UTF-8, "\u00xx" for other control characters) directly:
// building a document of 30,000 clips first costs more than the write.
void put_string(std::string& out, std::string_view raw) {
  std::string lossy;
  if (!is_valid_utf8(raw)) {
    lossy = utf8_lossy(raw);
    raw = lossy;
  }
  out += '"';
  size_t plain = 0;
  while (plain < raw.size() && static_cast<unsigned char>(raw[plain]) >= 0x20 && raw[plain] != '"' &&
         raw[plain] != '\\')
    ++plain;
  out.append(raw.substr(0, plain));
  raw.remove_prefix(plain);
  for (char c : raw) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

// Numbers straight into the text: formatting through an output iterator
// cost a fifth of a whole save of a long history.
template <class Int>
void put_number(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void put_entry(std::string& out, const StoredClipEntry& e) {
  // Each member on its own line, indented as the pretty writer does.
  auto member = [&](std::string_view name, bool first = false) {
    out += first ? "{\n      \"" : ",\n      \"";
    out += name;
    out += "\": ";
  };
  member("clip_id", true);
  put_string(out, e.clip_id);
  member("origin_node_id");
  put_string(out, e.origin_node_id);
  member("timestamp_ms");
  put_number(out, e.timestamp_ms);
  member("mime_types");
  if (e.mime_types.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (size_t i = 0; i < e.mime_types.size(); ++i) {
      out += i ? ",\n        " : "\n        ";
      put_string(out, e.mime_types[i]);
    }
    out += "\n      ]";
  }
  member("payload_size_bytes");
  put_number(out, e.payload_size_bytes);
  member("is_pinned");
  out += e.is_pinned ? "true" : "false";
  member("ttl_seconds");
  put_number(out, e.ttl_seconds);
  member("nonce");
  if (e.nonce.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (size_t i = 0; i < e.nonce.size(); ++i) {
      out += i ? ",\n        " : "\n        ";
      put_number(out, static_cast<unsigned>(static_cast<uint8_t>(e.nonce[i])));
    }
    out += "\n      ]";
  }
  if (!e.content_digest.empty()) {
    member("content_digest");
    out += "\"";
    constexpr std::string_view kHex = "0123456789abcdef";
    for (unsigned char c : e.content_digest) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += "\"";
  }
  out += "\n    }";
}

}  // namespace

std::string serialize_vault_index(const VaultIndex& index) {
  // Sized once: a 64 MB text grown by doubling spent more time in copies
  // than in writing it.
  size_t estimate = 64;
  for (const auto& [key, e] : index.clips) {
    estimate += 256 + 2 * key.size() + e.origin_node_id.size() + 12 * e.nonce.size() + 2 * e.content_digest.size();
    for (const auto& m : e.mime_types) estimate += m.size() + 16;
  }
  estimate += index.tombstones.size() * 80;
  std::string out;
  out.reserve(estimate);
  out += "{\n  \"clips\": ";
  if (index.clips.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [key, e] : index.clips) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      put_string(out, key);
      out += ": ";
      put_entry(out, e);
    }
    out += "\n  }";
  }
  out += ",\n  \"tombstones\": ";
  if (index.tombstones.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [key, t] : index.tombstones) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      put_string(out, key);
      out += fmt::format(": {}", t);
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

namespace {

Error too_large(const fs::path& path, uint64_t size, uint64_t cap) {
  return Error(fmt::format("Vault index file {} exceeds maximum allowed size ({} bytes > {} bytes)", path.native(),
                           size, cap));
}

struct LoadedIndex {
  std::shared_ptr<const VaultIndex> index;
  bool parsed = true;
};

// An index file and its journal as a reader finds them, the journal looked
// at first (index_journal.hpp says why).
struct IndexState {
  fs::path journal_path;
  std::optional<FileStamp> journal;
  bool index_exists = false;
  struct stat index_st {};
  FileStamp stamp;  // what the cache and the snapshots name this state by
  bool exists() const { return index_exists || journal; }
};

IndexState index_state(const fs::path& path) {
  IndexState s;
  s.journal_path = index_journal_path(path);
  struct stat jst;
  if (!s.journal_path.empty() && ::stat(s.journal_path.c_str(), &jst) == 0) s.journal = stamp_of(jst);
  s.index_exists = ::stat(path.c_str(), &s.index_st) == 0;
  s.stamp = index_state_stamp(s.index_exists ? std::optional(stamp_of(s.index_st)) : std::nullopt, s.journal);
  return s;
}

}  // namespace

std::optional<IndexFileStamp> vault_index_state(const fs::path& index_path) {
  const IndexState state = index_state(index_path);
  if (!state.exists()) return std::nullopt;
  return state.stamp;
}

namespace {

// The index at `path` through the cache, read only when its size is within
// `cap`: from the snapshot beside it when that copies this very state,
// otherwise parsed with its journal (and the snapshot written for the next
// reader). A file that does not parse gives the empty index (with the
// journal's clips), `parsed` false; a journal that does not read is an error.
Result<LoadedIndex> load_index_file(const fs::path& path, uint64_t cap) {
  std::string key = cache_key(path);
  const IndexState state = index_state(path);
  if (!state.exists()) {
    std::lock_guard lk(cache_mutex());
    vault_index_cache().erase(key);
    return LoadedIndex{std::make_shared<const VaultIndex>(), true};
  }
  if (state.index_exists && static_cast<uint64_t>(state.index_st.st_size) > cap)
    return too_large(path, state.index_st.st_size, cap);
  const FileStamp stamp = state.stamp;
  std::shared_ptr<const IndexSnapshot> snapshot;
  {
    std::lock_guard lk(cache_mutex());
    auto it = vault_index_cache().find(key);
    if (it != vault_index_cache().end() && it->second.stamp == stamp) {
      if (it->second.index) return LoadedIndex{it->second.index, !it->second.corrupt};
      snapshot = it->second.snapshot;
    }
  }
  // A journal read as an index (the blob sweep reads every index-like file)
  // gets no snapshot of its own.
  const bool journal_itself = is_index_journal_name(path.filename().native());
  if (!snapshot && !journal_itself) snapshot = IndexSnapshot::open(path, stamp);
  if (snapshot) {
    auto shared = std::make_shared<const VaultIndex>(snapshot->to_index());
    std::lock_guard lk(cache_mutex());
    vault_index_cache().insert_or_assign(key, CachedVaultIndex{stamp, shared, snapshot, false, {}});
    return LoadedIndex{shared, true};
  }
  std::optional<IndexJournal> journal;
  if (state.journal) {
    QF_TRY(j, read_index_journal(state.journal_path));
    journal = std::move(j);
  }
  std::optional<VaultIndex> parsed = VaultIndex{};
  std::string why;
  if (state.index_exists) {
    auto text = read_own_file_capped(path, cap);
    if (!text) {
      if (text.error().os_code == EFBIG) return too_large(path, cap + 1, cap);
      if (text.error().os_code != ENOENT || !journal)
        return Error(fmt::format("Failed to read index file: {}", path.native()), std::move(text).error());
    } else {
      parsed = parse_vault_index(*text, &why);
    }
  }
  VaultIndex merged = parsed ? std::move(*parsed) : VaultIndex{};
  if (journal) merge_index_journal(merged, std::move(journal->clips));
  auto shared = std::make_shared<const VaultIndex>(std::move(merged));
  // The snapshot names the files by the stamps taken before the reads; what
  // was read is that state only if the stamps still hold after them.
  if (parsed && !journal_itself && index_state(path).stamp == stamp)
    write_index_snapshot(path, encode_index_snapshot(*shared, stamp));
  {
    std::lock_guard lk(cache_mutex());
    vault_index_cache().insert_or_assign(key, CachedVaultIndex{stamp, shared, nullptr, !parsed, why});
  }
  return LoadedIndex{shared, parsed.has_value()};
}

}  // namespace

Result<std::shared_ptr<const IndexSnapshot>> load_vault_index_snapshot(const VaultPaths& paths) {
  const fs::path& path = paths.index_path;
  std::string key = cache_key(path);
  const IndexState state = index_state(path);
  if (state.exists() && static_cast<uint64_t>(state.index_st.st_size) <= MAX_VAULT_INDEX_BYTES) {
    const FileStamp stamp = state.stamp;
    std::shared_ptr<const VaultIndex> index;
    {
      std::lock_guard lk(cache_mutex());
      auto it = vault_index_cache().find(key);
      if (it != vault_index_cache().end() && it->second.stamp == stamp) {
        if (it->second.snapshot) return it->second.snapshot;
        index = it->second.index;
      }
    }
    std::shared_ptr<const IndexSnapshot> snapshot;
    if (!index) snapshot = IndexSnapshot::open(path, stamp);
    if (snapshot) {
      std::lock_guard lk(cache_mutex());
      vault_index_cache().insert_or_assign(key, CachedVaultIndex{stamp, nullptr, snapshot, false, {}});
      return snapshot;
    }
  }
  // No snapshot of this file: the index as the reader gives it, encoded here.
  QF_TRY(loaded, load_index_file(path, MAX_VAULT_INDEX_BYTES));
  auto snapshot = IndexSnapshot::from_own_encoding(encode_index_snapshot(*loaded.index, {}));
  if (!snapshot) return Error("Failed to encode the vault index");
  if (index_state(path).exists()) {
    std::lock_guard lk(cache_mutex());
    auto it = vault_index_cache().find(key);
    if (it != vault_index_cache().end() && it->second.index == loaded.index) it->second.snapshot = snapshot;
  }
  return snapshot;
}

Result<std::shared_ptr<const VaultIndex>> load_vault_index_shared(const VaultPaths& paths) {
  QF_TRY(loaded, load_index_file(paths.index_path, MAX_VAULT_INDEX_BYTES));
  return loaded.index;
}

Result<VaultIndex> load_vault_index(const VaultPaths& paths) {
  // An edit's own copy: of the whole index this process holds (a daemon's),
  // or built once from the snapshot rather than built, cached and copied.
  const IndexState state = index_state(paths.index_path);
  if (state.exists() && static_cast<uint64_t>(state.index_st.st_size) <= MAX_VAULT_INDEX_BYTES) {
    std::lock_guard lk(cache_mutex());
    auto it = vault_index_cache().find(cache_key(paths.index_path));
    if (it != vault_index_cache().end() && it->second.stamp == state.stamp && it->second.index)
      return VaultIndex(*it->second.index);
  }
  QF_TRY(snapshot, load_vault_index_snapshot(paths));
  return snapshot->to_index();
}

Result<VaultIndex> load_vault_index_for_removal(const VaultPaths& paths) {
  QF_TRY(loaded, load_index_file(paths.index_path, kRemovalIndexReadBytes));
  return VaultIndex(*loaded.index);
}

Result<std::shared_ptr<const VaultIndex>> load_vault_index_file_strict(const fs::path& index_path) {
  QF_TRY(loaded, load_index_file(index_path, kRemovalIndexReadBytes));
  if (!loaded.parsed) return Error(fmt::format("Vault index file {} could not be parsed", quote_str(index_path.native())));
  return loaded.index;
}

namespace {

// Whether the file a save is about to replace failed to parse, and why.
std::optional<std::string> current_file_corruption(const VaultPaths& paths) {
  const IndexState state = index_state(paths.index_path);
  if (!state.index_exists) return std::nullopt;
  std::string key = cache_key(paths.index_path);
  const FileStamp stamp = state.stamp;
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lk(cache_mutex());
      auto it = vault_index_cache().find(key);
      if (it != vault_index_cache().end() && it->second.stamp == stamp) {
        if (it->second.corrupt) return it->second.why.empty() ? std::string("not a valid index") : it->second.why;
        return std::nullopt;
      }
    }
    // Not loaded by this process in its current form: read it once to find
    // out (an index over the cap is still an index, not a damaged file).
    if (!load_index_file(paths.index_path, kRemovalIndexReadBytes)) {
      // The journal beside it may be what failed: the file itself decides.
      auto text = read_own_file_capped(paths.index_path, kRemovalIndexReadBytes);
      if (!text) return std::string("unreadable");
      std::string why;
      if (parse_vault_index(*text, &why)) return std::nullopt;
      return why.empty() ? std::string("not a valid index") : why;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

enum class IndexSave { kCapped, kRemoval };

Status save_index(const VaultPaths& paths, VaultIndex&& index, IndexSave kind) {
  int64_t now = now_ms();
  std::erase_if(index.tombstones, [&](const auto& kv) { return sat_sub(now, kv.second) >= TOMBSTONE_RETENTION_MS; });
  std::string text = serialize_vault_index(index);
  // An index no reader takes would lock every command out of the vault,
  // removals aside: what cannot be read back is never saved.
  if (kind == IndexSave::kCapped && text.size() > MAX_VAULT_INDEX_BYTES)
    return Error(fmt::format("Vault [{}] is full: its index would grow to {} bytes, over the limit of {} bytes; "
                             "delete or clear clips (quillfern delete, quillfern clear) to make room",
                             paths.mesh, text.size(), MAX_VAULT_INDEX_BYTES));
  if (auto why = current_file_corruption(paths)) {
    auto kept = preserve_corrupt_file(paths.index_path, *why);
    if (!kept)
      return Error(fmt::format("Refusing to replace unreadable index {} before a copy is kept",
                               quote_str(paths.index_path.native())),
                   std::move(kept).error());
  }
  // The snapshot is in place before the file it copies: a reader never
  // finds the new index without it (and parses 10,000 clips for nothing).
  std::optional<FileStamp> stamp;
  std::shared_ptr<const IndexSnapshot> snapshot;
  QF_CHECK(write_file_atomic_0600(paths.index_path, text, StaleTemporaries::kRemove, [&](const struct stat& st) {
    stamp = stamp_of(st);
    std::string encoded = encode_index_snapshot(index, *stamp);
    write_index_snapshot(paths.index_path, encoded);
    snapshot = IndexSnapshot::from_own_encoding(std::move(encoded));
  }));
  // The index took the journal's clips in (every edit loads it with them).
  retire_index_journal(paths.index_path);
  std::string key = cache_key(paths.index_path);
  auto shared = std::make_shared<const VaultIndex>(std::move(index));
  std::lock_guard lk(cache_mutex());
  if (stamp)
    vault_index_cache().insert_or_assign(key, CachedVaultIndex{*stamp, std::move(shared), std::move(snapshot), false, {}});
  else
    vault_index_cache().erase(key);
  return {};
}

}  // namespace

namespace {
constexpr std::string_view kWrittenHead = "{\n  \"clips\": {\n    ";
}  // namespace

namespace {

void put_member(std::string& out, std::string_view key, const StoredClipEntry& e) {
  put_string(out, key);
  out += ": ";
  put_entry(out, e);
  out += ",\n    ";
}

// Writes the index file again with `members` (put_member's) first in
// "clips" and the rest of its text as it is, copied in the kernel: only for
// a file of stamp `expect` in the writer's layout. False, nothing written,
// when it is not, or would grow past the cap (the whole save says why).
Result<bool> write_with_first_members(const VaultPaths& paths, const FileStamp& expect, std::string_view members,
                                      const BeforeRename& before_rename) {
  auto fd = open_own_file(paths.index_path);
  if (!fd) return false;
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
    int get() const { return fd; }
  } file{*fd};
  struct stat st;
  char head[kWrittenHead.size()];
  if (::fstat(file.get(), &st) != 0 || stamp_of(st) != expect ||
      ::pread(file.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      std::string_view(head, sizeof head) != kWrittenHead)
    return false;
  const uint64_t old_size = static_cast<uint64_t>(st.st_size);
  if (old_size + members.size() > MAX_VAULT_INDEX_BYTES) return false;
  std::string text(kWrittenHead);
  text += members;
  QF_CHECK(write_file_atomic_joined(paths.index_path, text, file.get(), kWrittenHead.size(), old_size, 0600,
                                    before_rename));
  return true;
}

void cache_written(const VaultPaths& paths, const FileStamp& stamp, std::shared_ptr<const IndexSnapshot> snapshot) {
  std::string key = cache_key(paths.index_path);
  std::lock_guard lk(cache_mutex());
  if (snapshot)
    vault_index_cache().insert_or_assign(key, CachedVaultIndex{stamp, nullptr, std::move(snapshot), false, {}});
  else
    vault_index_cache().erase(key);
}

// A full journal folded into the index with the new clip: their members go
// first in the index text, the rest is copied in the kernel; no parse, no
// serialisation of the other clips. The snapshot's news name the new index
// with the old journal before the rename (so a reader between the rename
// and the journal's removal finds them), then the new index alone.
Result<bool> fold_journal_joined(const VaultPaths& paths, const IndexState& state, const IndexSnapshot& current,
                                 const IndexJournal& journal, const StoredClipEntry& entry) {
  std::string members;
  put_member(members, entry.clip_id, entry);
  for (const auto& [key, e] : journal.clips.clips) put_member(members, key, e);
  const FileStamp index_stamp = stamp_of(state.index_st);
  std::optional<FileStamp> written;
  std::shared_ptr<const IndexSnapshot> snapshot;
  QF_TRY(folded, write_with_first_members(paths, index_stamp, members, [&](const struct stat& w) {
           written = stamp_of(w);
           snapshot = current.add_newest(paths.index_path, entry.clip_id, entry, index_state_stamp(*written, *state.journal));
         }));
  if (!folded) return false;
  (void)::unlink(state.journal_path.c_str());
  remove_index_snapshots(state.journal_path);
  if (snapshot) snapshot = snapshot->restamped(paths.index_path, *written);
  cache_written(paths, *written, std::move(snapshot));
  return true;
}

// The journal's side of append_newest_clip: the journal rewritten with the
// new clip, synced, its snapshot news in place before it.
Result<bool> append_to_journal(const VaultPaths& paths, const IndexState& state, const IndexSnapshot& current,
                               const StoredClipEntry& entry) {
  if (state.journal_path.empty() || !state.index_exists) return false;
  const FileStamp index_stamp = stamp_of(state.index_st);
  IndexJournal journal;
  if (state.journal) {
    QF_TRY(j, read_index_journal(state.journal_path));
    if (!j) return false;  // gone since: the whole save sorts it out
    journal = std::move(*j);
    // Written beside another state of the index (a fold killed before the
    // journal went, an earlier build's save): some of its clips may be in
    // the index, so only the whole save takes it in.
    if (journal.beside != index_stamp) return false;
    if (journal.clips.clips.size() >= kMaxJournalClips)
      return fold_journal_joined(paths, state, current, journal, entry);
  }
  journal.beside = index_stamp;
  journal.clips.clips.emplace(entry.clip_id, entry);
  std::string text = serialize_index_journal(journal);
  if (static_cast<uint64_t>(state.index_st.st_size) + text.size() > MAX_VAULT_INDEX_BYTES ||
      text.size() > kMaxJournalBytes)
    return false;  // the whole save says why
  std::optional<FileStamp> stamp;
  std::shared_ptr<const IndexSnapshot> snapshot;
  QF_CHECK(write_file_atomic(state.journal_path, text, 0600, StaleTemporaries::kRemove, Durability::kSynced,
                             [&](const struct stat& written) {
                               stamp = index_state_stamp(index_stamp, stamp_of(written));
                               snapshot = current.add_newest(paths.index_path, entry.clip_id, entry, *stamp);
                             }));
  cache_written(paths, *stamp, std::move(snapshot));
  return true;
}

}  // namespace

Result<bool> append_newest_clip(const VaultPaths& paths, const IndexSnapshot& current, const StoredClipEntry& entry) {
  const IndexState state = index_state(paths.index_path);
  if (state.stamp != current.stamp() || current.rank_of(entry.clip_id)) return false;
  // A large index takes new clips through its journal, not a rewrite.
  if (state.journal || (state.index_exists && static_cast<uint64_t>(state.index_st.st_size) >= kJournalFromIndexBytes))
    return append_to_journal(paths, state, current, entry);
  // Only a file with clips: the new member then goes first in "clips", and
  // the rest of the text stays as it is.
  if (!state.index_exists || current.clip_count() == 0) return false;
  std::string member;
  put_member(member, entry.clip_id, entry);
  // The snapshot's news are in place before the file they complete.
  std::optional<FileStamp> stamp;
  std::shared_ptr<const IndexSnapshot> snapshot;
  QF_TRY(written, write_with_first_members(paths, stamp_of(state.index_st), member, [&](const struct stat& w) {
           stamp = stamp_of(w);
           snapshot = current.add_newest(paths.index_path, entry.clip_id, entry, *stamp);
         }));
  if (!written) return false;
  cache_written(paths, *stamp, std::move(snapshot));
  return true;
}

Status fold_vault_index_journal(const VaultPaths& paths) {
  const IndexState state = index_state(paths.index_path);
  if (!state.journal) return {};
  QF_TRY(index, load_index_file(paths.index_path, kRemovalIndexReadBytes));
  return save_index(paths, VaultIndex(*index.index), IndexSave::kRemoval);
}

Status save_vault_index(const VaultPaths& paths, const VaultIndex& index) {
  return save_vault_index(paths, VaultIndex(index));
}

Status save_vault_index(const VaultPaths& paths, VaultIndex&& index) {
  return save_index(paths, std::move(index), IndexSave::kCapped);
}

Status save_vault_index_after_removal(const VaultPaths& paths, VaultIndex&& index) {
  return save_index(paths, std::move(index), IndexSave::kRemoval);
}

void sort_newest_first(std::vector<StoredClipEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const StoredClipEntry& a, const StoredClipEntry& b) {
    if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms > b.timestamp_ms;
    return a.clip_id > b.clip_id;
  });
}

std::vector<StoredClipEntry> newest_first_of(const VaultIndex& index) {
  // Ordered as pointers first: each entry is then copied once, in place.
  std::vector<const StoredClipEntry*> order = newest_first_pointers(index);
  std::vector<StoredClipEntry> out;
  out.reserve(order.size());
  for (const auto* e : order) out.push_back(*e);
  return out;
}

Result<std::vector<StoredClipEntry>> list_vault_clips_newest_first(const VaultPaths& paths) {
  // The snapshot is in this order already: no sort, one copy of each record.
  QF_TRY(snapshot, load_vault_index_snapshot(paths));
  std::vector<StoredClipEntry> out;
  out.reserve(snapshot->clip_count());
  for (size_t r = 0; r < snapshot->clip_count(); ++r) out.push_back(snapshot->entry_at(r));
  return out;
}

}  // namespace qf::vault
