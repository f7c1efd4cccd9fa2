/*
 * Keeps SHA-256 digests of recorded content and answers whether given bytes match one. Recording
 * adds the digest to an in-process deque and then to the primary and fallback files; a lookup asks
 * the deque first, reads the files only on a miss, and copies a file hit back into memory. Both
 * files pass through one reader, which checks the shared one more strictly. File errors are not
 * reported, so a failed write still leaves the digest known to this process.
 */
#include "core/clipboard_rules/own_copies.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"

namespace qf {

namespace {

using Digest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

constexpr size_t kFileLines = 32;
constexpr size_t kRecentCap = 32;
constexpr size_t kRecentCapFromFile = 16;
// 32 lines of 65 bytes; anything far larger is not one of our files.
constexpr uint64_t kFileCap = 64 * 1024;

// Guards g_recent alone and is released before any file access, so slow storage does not hold up
// other threads.
std::mutex g_recent_mu;
std::deque<Digest> g_recent;

Digest digest_of(std::string_view bytes) {
  Digest d;
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return d;
}

std::string hex_of(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(d.size() * 2);
  for (unsigned char b : d) {
    // High nibble first: 0xAF gives 'a' (10) and then 'f' (15).
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

// Callers hold g_recent_mu.
bool in_recent(const Digest& d) {
  for (const auto& e : g_recent)
    if (e == d) return true;
  return false;
}

bool is_shared_tmp_file(const std::filesystem::path& p) {
  return p != self_copied_hashes_path();
}

// The lines of one own-copy file. A file in the shared /tmp is used only when
// it is a regular file of ours reached without a symbolic link; nothing means
// the file must be left alone.
std::optional<std::vector<std::string>> read_lines(const std::filesystem::path& path, bool shared) {
  std::string text;
  if (shared) {
    // O_NOFOLLOW makes the open fail on a link at the final name, and O_NONBLOCK keeps it from
    // waiting when a FIFO sits there.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      // A missing file is an empty list, so add_to_file may create it; after any other failure
      // add_to_file leaves the path untouched.
      if (errno == ENOENT) return std::vector<std::string>{};
      return std::nullopt;
    }
    struct stat st {};
    // The checks use the open descriptor rather than the path, so they describe the very file that
    // is read below even if the name is replaced meanwhile.
    bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
                  static_cast<uint64_t>(st.st_size) <= kFileCap;
    if (usable) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kFileCap) text.append(buf, n);
      if (n < 0) text.clear();
    }
    ::close(fd);
    if (!usable) return std::nullopt;
  } else {
    auto r = read_file_capped(path, kFileCap);
    // A primary file that cannot be read counts as empty rather than as nothing, so the next
    // append writes it anew.
    if (r.ok()) text = std::move(*r);
  }
  if (!is_valid_utf8(text)) text.clear();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

void add_to_file(const std::filesystem::path& path, const std::string& hex) {
  bool shared = is_shared_tmp_file(path);
  auto lines = read_lines(path, shared);
  if (!lines) return;
  // A digest already listed keeps its place; it is not moved to the newest end.
  for (const auto& l : *lines)
    if (l == hex) return;
  // Lines run from oldest to newest. The last 31 stay so that the new one makes 32: of 40 lines
  // read, the first 9 go.
  if (lines->size() >= kFileLines) lines->erase(lines->begin(), lines->end() - (kFileLines - 1));
  lines->push_back(hex);
  std::string out;
  for (const auto& l : *lines) {
    out += l;
    out += '\n';
  }
  // A whole-file replace through a private temporary: a link planted at the
  // shared name is replaced, never followed.
  (void)write_file_atomic(path, out, 0600);
}

bool file_has(const std::filesystem::path& path, const std::string& hex) {
  auto lines = read_lines(path, is_shared_tmp_file(path));
  if (!lines) return false;
  for (const auto& l : *lines)
    if (l.size() == hex.size() && eq_ignore_ascii_case(l, hex)) return true;
  return false;
}

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string_view skip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  return s;
}

}  // namespace

std::filesystem::path self_copied_hashes_path() {
  auto dir = resolve_config_dir();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and no directory is
  // created in its place.
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) (void)ensure_private_dir(dir);
  return join(dir, "self-copied-hashes.txt");
}

std::filesystem::path self_copied_fallback_path() {
  // With one of these set, both paths name the same file; the second add_to_file then finds the
  // digest listed and returns.
  if (env_is_set("QUILLFERN_CONFIG_DIR") || env_is_set("XDG_CONFIG_HOME") ||
      env_is_set("QUILLFERN_NO_INJECT"))
    return self_copied_hashes_path();
  return "/tmp/quillfern-self-copied-" + std::to_string(::getuid()) + ".txt";
}

std::string sha256_hex(std::string_view bytes) { return hex_of(digest_of(bytes)); }

void append_self_copied_hash(std::string_view content) {
  auto d = digest_of(content);
  {
    std::lock_guard lock(g_recent_mu);
    if (!in_recent(d)) {
      // The oldest digest makes room once 32 are held.
      if (g_recent.size() >= kRecentCap) g_recent.pop_front();
      g_recent.push_back(d);
    }
  }
  auto hex = hex_of(d);
  add_to_file(self_copied_hashes_path(), hex);
  add_to_file(self_copied_fallback_path(), hex);
}

void record_self_copied_hash(const std::vector<std::string>& forms) {
  // The shared fallback file is used only when it is a regular file of ours
  // reached without a link, and replaced by rename.
  for (const auto& f : forms)
    if (!f.empty()) append_self_copied_hash(f);
}

// Several digests let a later copy match in a slightly different form: "[pc]: hi " records itself,
// "[pc]: hi" and "hi".
void record_self_copied_content(std::string_view content) {
  if (content.empty()) return;
  append_self_copied_hash(content);
  // Binary data has no trimmed or tagged form, so its one digest is enough.
  if (!is_valid_utf8(content)) return;
  auto trimmed = trim(content);
  if (!trimmed.empty() && trimmed != content) append_self_copied_hash(trimmed);
  if (auto stripped = strip_clip_tag_prefix(content)) {
    append_self_copied_hash(*stripped);
    auto t = trim(*stripped);
    if (!t.empty() && t != *stripped) append_self_copied_hash(t);
  }
}

bool is_self_copied_content(std::string_view content) {
  if (content.empty()) return false;
  auto d = digest_of(content);
  {
    std::lock_guard lock(g_recent_mu);
    if (in_recent(d)) return true;
  }
  auto hex = hex_of(d);
  if (!file_has(self_copied_hashes_path(), hex) && !file_has(self_copied_fallback_path(), hex))
    return false;
  std::lock_guard lock(g_recent_mu);
  if (!in_recent(d)) {
    // Lookups alone grow the deque to at most 16 entries, while append_self_copied_hash may fill
    // it to 32.
    if (g_recent.size() >= kRecentCapFromFile) g_recent.pop_front();
    g_recent.push_back(d);
  }
  return true;
}

std::optional<std::string> strip_clip_tag_prefix(std::string_view text) {
  std::string_view s = text;
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  // Quotes are tolerated around the bracketed tag: for "[my-pc]": hello with its quotes, the
  // opening one goes here, the closing one after the bracket, then the colon, leaving hello.
  s = trim_start(skip_quotes(trim_start(s)));
  if (!s.starts_with('[')) return std::nullopt;
  // For "[]" the bracket is found at index 1, the tag comes out empty and the text is rejected
  // below.
  size_t close = s.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  auto tag = trim(s.substr(1, close - 1));
  if (tag.empty() || tag.size() > 24) return std::nullopt;
  for (char c : tag)
    if (!is_tag_char(c)) return std::nullopt;
  auto rest = trim_start(skip_quotes(s.substr(close + 1)));
  // The separator is optional and just one is dropped: "[a] x" gives "x", "[a]--x" gives "-x".
  if (!rest.empty() && (rest.front() == ':' || rest.front() == '-')) rest.remove_prefix(1);
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace qf
