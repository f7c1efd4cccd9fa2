#include "core/vault/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/text.hpp"
#include "core/vault/seal.hpp"

namespace qf::vault {

namespace {

constexpr std::string_view kExtendedPrefix = "\\\\?\\";

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_le(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

std::string normalise_bundle_name(std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c == '\\') c = '/';
  size_t lead = n.find_first_not_of('/');
  return lead == std::string::npos ? std::string() : n.substr(lead);
}

struct RawEntry {
  std::string_view name;
  std::string_view data;
};

// Every length is checked against what remains before it is used; the
// count never drives an allocation beyond 128 entries.
std::optional<std::vector<RawEntry>> read_bundle(std::string_view p) {
  if (p.size() < 12 || p.substr(0, 8) != kFileBundleMagic) return std::nullopt;
  uint64_t count = get_le(p, 8, 4);
  if (count < 1 || count > kMaxBundleEntries) return std::nullopt;
  std::vector<RawEntry> out;
  out.reserve(std::min<uint64_t>(count, 128));
  size_t pos = 12;
  for (uint64_t i = 0; i < count; ++i) {
    if (p.size() - pos < 4) return std::nullopt;
    uint64_t nlen = get_le(p, pos, 4);
    if (p.size() - pos - 4 < nlen + 8) return std::nullopt;
    uint64_t dlen = get_le(p, pos + 4 + nlen, 8);
    size_t data_at = pos + 4 + nlen + 8;
    if (dlen > p.size() - data_at) return std::nullopt;
    out.push_back({p.substr(pos + 4, nlen), p.substr(data_at, dlen)});
    pos = data_at + dlen;
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool plain_component_ok(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  size_t i = 0;
  while (i < c.size()) {
    char32_t cp;
    size_t len;
    if (decode_utf8(c, i, cp, len) && (cp == ':' || is_control(cp))) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> sanitised_components(std::string_view name) {
  std::string text = utf8_lossy(name);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string> comps;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view c(text.data() + start, end - start);
    if (plain_component_ok(c)) comps.emplace_back(c);
    start = end + 1;
  }
  return comps;
}

std::string join_components(const std::vector<std::string>& comps) {
  if (comps.empty()) return "file.bin";
  std::string out;
  for (const auto& c : comps) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::string display_name(std::string_view raw) {
  std::string decoded = utf8_lossy(raw);
  size_t slash = decoded.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(decoded) : std::string_view(decoded).substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") return std::string(last);
  return decoded;
}

std::string summary_text(uint64_t n, const std::string& a, const std::string& b) {
  if (n == 1) return fmt::format("{} (1 file)", a);
  if (n == 2) return fmt::format("{}, {} (2 files)", a, b);
  return fmt::format("{}, {}, +{} more ({} files)", a, b, n - 2, n);
}

// The lines of a manifest after its magic check: line 1 and the lines that
// are not blank; a carriage return ending a line is dropped.
std::optional<std::vector<std::string_view>> manifest_lines(std::string_view p) {
  if (p.size() < 8 || p.substr(0, 8) != kMetaManifestMagic || !is_valid_utf8(p)) return std::nullopt;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < p.size()) {
    size_t end = p.find('\n', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view line = p.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty() || lines[0] != "QFMETA1") return std::nullopt;
  return lines;
}

std::optional<uint64_t> parse_u64_field(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !is_ascii_digits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Fields {
  std::string_view size, name, source;
};
std::optional<Fields> split_fields(std::string_view line) {
  size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos) return std::nullopt;
  size_t t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return std::nullopt;
  return Fields{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)};
}

std::string_view strip_extended_prefix(std::string_view s) {
  if (s.substr(0, kExtendedPrefix.size()) == kExtendedPrefix) s.remove_prefix(kExtendedPrefix.size());
  return s;
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

void push_unique(std::vector<fs::path>& v, const fs::path& p) {
  for (const auto& e : v)
    if (same_path(e, p)) return;
  v.push_back(p);
}

bool executable_by_name(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = ascii_lower(file_name.substr(dot + 1));
  return ext == "sh" || ext == "bin" || ext == "run" || ext == "exe" || ext == "appimage";
}

bool executable_by_content(std::string_view data) {
  return data.substr(0, 4) == std::string_view("\x7f" "ELF", 4) || data.substr(0, 2) == "#!";
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One step down a bundle path inside an open directory: created private when
// missing, never entered through a symbolic link (a link planted midway
// cannot redirect the writes), mode made 0700 like any private directory.
Result<UniqueFd> enter_private_subdir(const UniqueFd& parent, const std::string& name, const fs::path& shown) {
  std::string q = quote_str(shown.native());
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(fmt::format("Failed to create directory with 0700 permissions: {}", q), Error::last_os_error());
  int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Error(fmt::format("Refusing to use symlinked directory: {}", q));
      if (!S_ISDIR(st.st_mode)) return Error(fmt::format("Path exists and is not a directory: {}", q));
    }
    return Error(fmt::format("Failed to open directory {}", q), Error::from_errno(err));
  }
  UniqueFd dir(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error(fmt::format("Failed to stat directory {}", q), Error::last_os_error());
  uid_t uid = ::geteuid();
  if (uid != 0 && st.st_uid != uid)
    return Error(fmt::format("Directory {} is owned by uid {}, expected current uid {}", q, st.st_uid, uid));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    return Error(fmt::format("Failed to enforce 0700 permissions on directory: {}", q), Error::last_os_error());
  return dir;
}

Status write_entry_at(const UniqueFd& dir, const std::string& name, std::string_view data, const fs::path& shown) {
  std::string q = quote_str(shown.native());
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Error(fmt::format("Refusing to write through symlink at {}", q));
  int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("Failed to open {} with O_NOFOLLOW + 0600", q), Error::last_os_error());
  UniqueFd guard(fd);
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Error(fmt::format("Failed to write payload to {}", q),
                   n < 0 ? Error::last_os_error() : Error("failed to write whole buffer"));
    off += static_cast<size_t>(n);
  }
  if (executable_by_content(data) || executable_by_name(name)) (void)::fchmod(fd, 0755);
  return {};
}

// Contents and permission bits; an existing destination is overwritten.
Status copy_regular_file(const fs::path& src, const fs::path& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::last_os_error();
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Error::last_os_error();
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return Error::last_os_error();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os_error();
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? Error::last_os_error() : Error("failed to write whole buffer");
      off += w;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return Error::last_os_error();
  return {};
}

}  // namespace

std::string encode_file_bundle(const std::vector<FileBundleEntry>& entries) {
  size_t total = 12;
  for (const auto& e : entries) total += 12 + e.name.size() + e.data.size();
  std::string out;
  out.reserve(total);
  out += kFileBundleMagic;
  put_le(out, entries.size(), 4);
  for (const auto& e : entries) {
    std::string name = normalise_bundle_name(e.name);
    put_le(out, name.size(), 4);
    out += name;
    put_le(out, e.data.size(), 8);
    out += e.data;
  }
  return out;
}

std::string path_to_slash_string(std::string_view name) { return join_components(sanitised_components(name)); }

std::optional<std::string> summarize_file_bundle(std::string_view payload) {
  auto entries = read_bundle(payload);
  if (!entries || entries->empty()) return std::nullopt;
  uint64_t n = get_le(payload, 8, 4);
  std::string a = display_name((*entries)[0].name);
  std::string b = entries->size() > 1 ? display_name((*entries)[1].name) : std::string();
  return summary_text(n, a, b);
}

std::optional<MetaManifestSummary> summarize_meta_manifest(std::string_view payload) {
  auto lines = manifest_lines(payload);
  if (!lines || lines->size() < 2) return std::nullopt;
  auto total = parse_u64_field((*lines)[1]);
  if (!total) return std::nullopt;
  uint64_t n = 0;
  std::string names[2];
  for (size_t i = 2; i < lines->size(); ++i) {
    std::string_view line = (*lines)[i];
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(t1 + 1);
    std::string_view name = rest.substr(0, rest.find('\t'));
    if (n < 2) {
      auto comps = sanitised_components(name);
      names[n] = comps.empty() ? "file.bin" : comps.back();
    }
    ++n;
  }
  if (n == 0) return std::nullopt;
  return MetaManifestSummary{summary_text(n, names[0], names[1]), *total};
}

std::optional<std::vector<fs::path>> parse_meta_manifest(std::string_view payload) {
  auto lines = manifest_lines(payload);
  if (!lines) return std::nullopt;
  std::vector<fs::path> out;
  for (size_t i = 2; i < lines->size(); ++i) {
    auto f = split_fields((*lines)[i]);
    if (!f) return std::nullopt;
    std::string_view src = strip_extended_prefix(f->source);
    if (src.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path source{std::string(src)};
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 || ::lstat(source.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
      return std::nullopt;
    size_t k = sanitised_components(f->name).size();
    for (size_t up = 1; up < k && source.has_parent_path() && source.parent_path() != source; ++up)
      source = source.parent_path();
    push_unique(out, source);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<MetaManifestListing> list_meta_manifest_entries(std::string_view payload) {
  auto lines = manifest_lines(payload);
  if (!lines || lines->size() < 2) return std::nullopt;
  auto total = parse_u64_field((*lines)[1]);
  if (!total) return std::nullopt;
  MetaManifestListing out{*total, {}};
  for (size_t i = 2; i < lines->size(); ++i) {
    auto f = split_fields((*lines)[i]);
    if (!f) return std::nullopt;
    auto size = parse_u64_field(f->size);
    if (!size) return std::nullopt;
    std::string_view name = trim(f->name);
    std::string_view src = strip_extended_prefix(trim(f->source));
    if (name.empty() || src.empty() || src.find('\0') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
      continue;
    out.entries.push_back({path_to_slash_string(name), *size, fs::path(std::string(src))});
  }
  if (out.entries.empty()) return std::nullopt;
  return out;
}

Result<std::string> pack_manifest_sources(std::string_view manifest) {
  if (manifest.size() < 8 || manifest.substr(0, 8) != kMetaManifestMagic)
    return Error("Payload is not a QFMETA1 manifest");
  if (!is_valid_utf8(manifest)) {
    size_t i = 0;
    while (i < manifest.size()) {
      char32_t cp;
      size_t len;
      if (!decode_utf8(manifest, i, cp, len)) break;
      i += len;
    }
    return Error(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
  }
  auto lines = manifest_lines(manifest);
  if (!lines) return Error("Invalid QFMETA1 header");
  struct Wanted {
    std::string name;
    fs::path source;
  };
  std::vector<Wanted> wanted;
  for (size_t i = 2; i < lines->size(); ++i) {
    auto f = split_fields((*lines)[i]);
    if (!f || f->name.empty()) continue;
    std::string_view src = strip_extended_prefix(f->source);
    if (src.empty()) continue;
    if (src.find('\0') != std::string_view::npos) return Error("Invalid null byte in manifest source path");
    fs::path source{std::string(src)};
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0)
      return Error(fmt::format("Source file no longer exists on origin peer: {}", source.native()));
    if (S_ISLNK(st.st_mode))
      return Error(fmt::format("Refusing to pack symlink from manifest: {}", source.native()));
    wanted.push_back({path_to_slash_string(f->name), std::move(source)});
    // A bundle of more entries than any reader accepts would only fail at
    // the receiver, after the whole transfer.
    if (wanted.size() > kMaxBundleEntries)
      return Error(fmt::format("Too many files in manifest ({} > {})", [&] {
        size_t n = wanted.size();
        for (size_t j = i + 1; j < lines->size(); ++j) {
          auto g = split_fields((*lines)[j]);
          if (g && !g->name.empty() && !strip_extended_prefix(g->source).empty()) ++n;
        }
        return n;
      }(), kMaxBundleEntries));
  }
  if (wanted.empty()) return Error("No readable files in manifest");
  std::vector<FileBundleEntry> entries;
  entries.reserve(wanted.size());
  for (auto& w : wanted) {
    QF_TRY(data, read_file_capped(w.source, UINT64_MAX));
    entries.push_back({std::move(w.name), std::move(data)});
  }
  return encode_file_bundle(entries);
}

namespace {

// Whether `inner` is `outer` or lies below it, as both resolve on disk
// (`inner` need not exist yet).
Result<bool> lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path i = fs::weakly_canonical(inner, ec);
  if (ec) return Error::from_errno(ec.value());
  const fs::path o = fs::weakly_canonical(outer, ec);
  if (ec) return Error::from_errno(ec.value());
  return std::mismatch(o.begin(), o.end(), i.begin(), i.end()).first == o.end();
}

Status copy_tree(const fs::path& src, const fs::path& dst) {
  QF_CHECK(create_dir_all(dst));
  std::error_code ec;
  fs::directory_iterator it(src, ec), end;
  if (ec) return Error::from_errno(ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) return Error::from_errno(ec.value());
    const fs::path e = it->path();
    fs::file_status ls = fs::symlink_status(e, ec);
    if (ec) return Error::from_errno(ec.value());
    if (fs::is_symlink(ls)) continue;
    fs::path d = dst / e.filename();
    if (fs::is_directory(ls)) {
      QF_CHECK(copy_tree(e, d));
    } else if (fs::is_regular_file(ls)) {
      QF_CHECK(copy_regular_file(e, d));
    }
  }
  if (ec) return Error::from_errno(ec.value());
  return {};
}

}  // namespace

Status copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  // A copy into the source's own subtree (a manifest naming a parent of the
  // target) would copy its own copy again, without end.
  QF_TRY(inside, lies_within(dst, src));
  if (inside)
    return Error(fmt::format("Cannot copy directory {} into itself: {}", quote_str(src.native()),
                             quote_str(dst.native())));
  return copy_tree(src, dst);
}

Result<std::vector<fs::path>> unpack_payload_files(std::string_view payload, const fs::path& target) {
  QF_CHECK(ensure_private_dir(target));
  std::vector<fs::path> out;
  if (payload.size() >= 8 && payload.substr(0, 8) == kMetaManifestMagic) {
    if (auto sources = parse_meta_manifest(payload)) {
      for (const auto& s : *sources) {
        fs::path name = s.filename();
        if (name.empty() || name == "." || name == "..") continue;
        fs::path d = target / name;
        if (!same_path(d, s)) {
          std::error_code ec;
          if (fs::is_directory(s, ec)) {
            QF_CHECK(copy_dir_recursive(s, d));
          } else if (fs::is_regular_file(s, ec)) {
            QF_CHECK(copy_regular_file(s, d));
          }
        }
        push_unique(out, d);
      }
      if (!out.empty()) return out;
    }
  }
  auto entries = read_bundle(payload);
  if (!entries) return Error("Invalid QuillFern file bundle payload");
  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0)
    return Error(fmt::format("Failed to open directory {}", quote_str(target.native())), Error::last_os_error());
  for (const auto& e : *entries) {
    auto comps = sanitised_components(e.name);
    if (comps.empty()) comps.push_back("file.bin");
    fs::path shown = target;
    UniqueFd current(::dup(root.get()));
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
      shown /= comps[i];
      QF_TRY(next, enter_private_subdir(current, comps[i], shown));
      current = std::move(next);
    }
    shown /= comps.back();
    QF_CHECK(write_entry_at(current, comps.back(), e.data, shown));
    push_unique(out, target / comps.front());
  }
  return out;
}

Result<std::vector<fs::path>> resolve_clip_file_paths_in(std::string_view payload, const fs::path& transfer_dir) {
  if (payload.size() >= 8 && payload.substr(0, 8) == kMetaManifestMagic)
    if (auto sources = parse_meta_manifest(payload)) return *sources;
  return unpack_payload_files(payload, transfer_dir);
}

}  // namespace qf::vault
