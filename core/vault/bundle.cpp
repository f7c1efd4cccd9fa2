/*
 * Writes, reads and summarises two containers: a binary bundle of length-prefixed names and bytes,
 * and a tab-separated text manifest that points at files on disk. Bundle readers go through
 * read_bundle_entries, whose results are views, so the payload must outlive them. Manifest readers
 * go through manifest_lines, where element 0 is the header, 1 the total size and each later one a
 * file. To turn a manifest into a bundle, plan_manifest_bundle first fixes all framing from the
 * files' current sizes, and pack_manifest_sources then adds the bytes in the same order.
 */
#include "core/vault/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/vault/bundle_parts.hpp"

namespace qf::vault {

namespace {

constexpr std::string_view kExtendedPrefix = "\\\\?\\";

// Least significant byte first, whatever the host's byte order: 258 in 4 bytes becomes 02 01 00
// 00. Bits above the given width are dropped.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The caller must have checked that `at + bytes` lies within `s`. The cast to uint8_t keeps a byte
// such as 0xff from being sign-extended over the higher bytes.
uint64_t get_le(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// Only unifies separators and drops leading ones, so "\a\b" becomes "a/b"; ".." survives here. The
// result is never longer than the input, and a name of separators alone becomes empty.
std::string normalise_bundle_name(std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c == '\\') c = '/';
  size_t lead = n.find_first_not_of('/');
  return lead == std::string::npos ? std::string() : n.substr(lead);
}

}  // namespace

// Every length is checked against what remains before it is used; the
// count never drives an allocation beyond 128 entries.
std::optional<std::vector<RawBundleEntry>> read_bundle_entries(std::string_view p) {
  // 12 bytes are the 8 of the magic and the 4 of the count.
  if (p.size() < 12 || p.substr(0, 8) != kFileBundleMagic) return std::nullopt;
  uint64_t count = get_le(p, 8, 4);
  if (count < 1 || count > kMaxBundleEntries) return std::nullopt;
  std::vector<RawBundleEntry> out;
  out.reserve(std::min<uint64_t>(count, 128));
  size_t pos = 12;
  for (uint64_t i = 0; i < count; ++i) {
    if (p.size() - pos < 4) return std::nullopt;
    uint64_t nlen = get_le(p, pos, 4);
    // The check above keeps this subtraction from wrapping, and `nlen` came from 4 bytes, so
    // adding 8 cannot overflow 64 bits.
    if (p.size() - pos - 4 < nlen + 8) return std::nullopt;
    uint64_t dlen = get_le(p, pos + 4 + nlen, 8);
    size_t data_at = pos + 4 + nlen + 8;
    // `dlen` may be any 64-bit value, so it is compared with the remainder; adding it to `data_at`
    // first could wrap. An entry at 12 with name "a" and 3 data bytes has its data length at 17,
    // its data at 25 and the next entry at 28.
    if (dlen > p.size() - data_at) return std::nullopt;
    out.push_back({p.substr(pos + 4, nlen), p.substr(data_at, dlen)});
    pos = data_at + dlen;
  }
  return out;
}

namespace {

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// A colon anywhere rejects the component, which is what removes a drive such as "C:".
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

}  // namespace

// Unfit components are dropped, not resolved: "C:\dir\..\a.txt" gives "dir" and "a.txt".
// Backslashes count as separators, so a Windows name splits the same way on any platform.
std::vector<std::string> sanitised_components(std::string_view name) {
  std::string text = utf8_lossy(name);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string> comps;
  size_t start = 0;
  // `<=` lets the last round see an empty component after a trailing slash, which
  // plain_component_ok then rejects.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view c(text.data() + start, end - start);
    if (plain_component_ok(c)) comps.emplace_back(c);
    start = end + 1;
  }
  return comps;
}

namespace {

std::string join_components(const std::vector<std::string>& comps) {
  if (comps.empty()) return "file.bin";
  std::string out;
  for (const auto& c : comps) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// For showing only: the result is not sanitised and must not be used as a path. A name ending in a
// slash has no last component, so it is shown whole.
std::string display_name(std::string_view raw) {
  std::string decoded = utf8_lossy(raw);
  size_t slash = decoded.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(decoded) : std::string_view(decoded).substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") return std::string(last);
  return decoded;
}

// `n` is the full count while `a` and `b` are the first two names; five files read "a, b, +3 more
// (5 files)". With one file `b` is ignored.
std::string summary_text(uint64_t n, const std::string& a, const std::string& b) {
  if (n == 1) return fmt::format("{} (1 file)", a);
  if (n == 2) return fmt::format("{}, {} (2 files)", a, b);
  return fmt::format("{}, {}, +{} more ({} files)", a, b, n - 2, n);
}

// The lines of a manifest after its magic check: line 1 and the lines that
// are not blank; a carriage return ending a line is dropped.
std::optional<std::vector<std::string_view>> manifest_lines(std::string_view p) {
  // The magic includes the newline, so the header must stand alone on its line. Checking the UTF-8
  // here lets callers build messages and names from the lines without checking again.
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

// Names the first bad sequence: where it starts and how many bytes of it
// are bad, or that the text ends inside a sequence.
Error utf8_decoding_error(std::string_view text) {
  // The text must be known to be invalid: the scan has to stop at a bad sequence, because the byte
  // at `i` is read right after it.
  size_t i = 0;
  char32_t cp;
  size_t len = 1;
  while (i < text.size() && decode_utf8(text, i, cp, len)) i += len;
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead >= 0xC2 && lead <= 0xF4 && i + len == text.size())
    return Error(fmt::format("incomplete utf-8 byte sequence from index {}", i));
  return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i));
}

// Accepts surrounding white space and one leading plus, so " +12" is 12. A minus sign, an empty
// field or a number beyond 64 bits yields nothing.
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
// Order on the line is size, name, source. Only the first two tabs separate, so a source path may
// itself contain tabs but a name cannot.
std::optional<Fields> split_fields(std::string_view line) {
  size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos) return std::nullopt;
  size_t t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return std::nullopt;
  return Fields{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)};
}

// Turns a Windows extended-length path such as "\\?\C:\a" into "C:\a"; other paths pass unchanged.
std::string_view strip_extended_prefix(std::string_view s) {
  if (s.substr(0, kExtendedPrefix.size()) == kExtendedPrefix) s.remove_prefix(kExtendedPrefix.size());
  return s;
}

}  // namespace

// Compares text only, without touching the disk: "a/./b" equals "a/b", but a link and its target
// differ.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

void push_unique(std::vector<fs::path>& v, const fs::path& p) {
  for (const auto& e : v)
    if (same_path(e, p)) return;
  v.push_back(p);
}

std::string encode_file_bundle(const std::vector<FileBundleEntry>& entries) {
  size_t total = 12;
  // The 12 per entry are its 4-byte name length and 8-byte data length. Normalising can only
  // shorten a name, so the sum is enough to avoid reallocation.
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
  auto entries = read_bundle_entries(payload);
  if (!entries || entries->empty()) return std::nullopt;
  // Equals the number of entries read, since read_bundle_entries fails unless it finds as many as
  // the header says.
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
    // More lenient than split_fields: the second tab may be missing, and the size field is not
    // parsed.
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

// Gives what the user picked rather than each file: a folder's many lines collapse to the folder
// itself. One missing source or link fails the whole call.
Result<std::vector<fs::path>> manifest_local_sources(std::string_view payload) {
  auto lines = manifest_lines(payload);
  if (!lines) return Error("Invalid QFMETA1 manifest");
  std::vector<fs::path> out;
  for (size_t i = 2; i < lines->size(); ++i) {
    auto f = split_fields((*lines)[i]);
    if (!f) return Error("Invalid QFMETA1 manifest");
    std::string_view src = strip_extended_prefix(f->source);
    if (src.find('\0') != std::string_view::npos) return Error("Invalid null byte in manifest source path");
    fs::path source{std::string(src)};
    struct stat st;
    // stat follows links, so a dangling one counts as missing. lstat must come second: it
    // overwrites `st` with the path's own type, which the link check below needs.
    if (::stat(source.c_str(), &st) != 0 || ::lstat(source.c_str(), &st) != 0)
      return Error(fmt::format("Source file no longer exists on this device: {}", source.native()),
                   Error::last_os_error());
    if (S_ISLNK(st.st_mode)) return Error(fmt::format("Refusing to use symlink from manifest: {}", source.native()));
    // Climbs one level for each component of the name beyond the first. With name
    // "photos/2024/a.jpg" and source "/home/u/photos/2024/a.jpg" it goes up twice, to
    // "/home/u/photos".
    size_t k = sanitised_components(f->name).size();
    for (size_t up = 1; up < k && source.has_parent_path() && source.parent_path() != source; ++up)
      source = source.parent_path();
    push_unique(out, source);
  }
  if (out.empty()) return Error("No files in manifest");
  return out;
}

std::optional<std::vector<fs::path>> parse_meta_manifest(std::string_view payload) {
  auto sources = manifest_local_sources(payload);
  if (!sources) return std::nullopt;
  return std::move(*sources);
}

// Does not look at the disk, so listed sources may no longer exist. The total is the one the
// manifest declares, not a sum of the sizes.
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
    // An entry without a usable name or source is skipped, whereas a missing field or bad size
    // above rejects the whole manifest.
    if (name.empty() || src.empty() || src.find('\0') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
      continue;
    out.entries.push_back({path_to_slash_string(name), *size, fs::path(std::string(src))});
  }
  if (out.entries.empty()) return std::nullopt;
  return out;
}

Result<BundlePlan> plan_manifest_bundle(std::string_view manifest) {
  // manifest_lines repeats these two checks but returns nothing for either; doing them here first
  // gives each its own message.
  if (manifest.size() < 8 || manifest.substr(0, 8) != kMetaManifestMagic)
    return Error("Payload is not a QFMETA1 manifest");
  if (!is_valid_utf8(manifest)) return utf8_decoding_error(manifest);
  auto lines = manifest_lines(manifest);
  if (!lines) return Error("Invalid QFMETA1 header");
  struct Wanted {
    std::string name;
    fs::path source;
  };
  std::vector<Wanted> wanted;
  for (size_t i = 2; i < lines->size(); ++i) {
    auto f = split_fields((*lines)[i]);
    // Unusable lines are passed over, not refused; the count for the error message below must use
    // the same conditions.
    if (!f || f->name.empty()) continue;
    std::string_view src = strip_extended_prefix(f->source);
    if (src.empty()) continue;
    if (src.find('\0') != std::string_view::npos) return Error("Invalid null byte in manifest source path");
    fs::path source{std::string(src)};
    struct stat st;
    // lstat, so that a link is seen as a link and refused instead of being followed to its target.
    if (::lstat(source.c_str(), &st) != 0)
      return Error(fmt::format("Source file no longer exists on origin peer: {}", source.native()));
    if (S_ISLNK(st.st_mode))
      return Error(fmt::format("Refusing to pack symlink from manifest: {}", source.native()));
    wanted.push_back({path_to_slash_string(f->name), std::move(source)});
    // A bundle of more entries than any reader accepts would only fail at
    // the receiver, after the whole transfer.
    if (wanted.size() > kMaxBundleEntries)
      return Error(fmt::format("Too many files in manifest ({} > {})", [&] {
        // Goes on counting the usable lines that remain, without touching their files, so the
        // message gives the full number instead of always one over the limit.
        size_t n = wanted.size();
        for (size_t j = i + 1; j < lines->size(); ++j) {
          auto g = split_fields((*lines)[j]);
          if (g && !g->name.empty() && !strip_extended_prefix(g->source).empty()) ++n;
        }
        return n;
      }(), kMaxBundleEntries));
  }
  if (wanted.empty()) return Error("No readable files in manifest");
  BundlePlan plan;
  plan.parts.reserve(wanted.size() + 1);
  // `head` gathers the framing that precedes the next file's bytes. The first part therefore also
  // carries the magic and count: for a name "a.txt" it is 12 + 4 + 5 + 8 = 29 bytes long.
  std::string head(kFileBundleMagic);
  put_le(head, wanted.size(), 4);
  for (auto& w : wanted) {
    // Opened once to take its size: the bundle's framing is fixed here, and
    // the bytes are read later, a piece at a time.
    int fd = ::open(w.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW makes this fail if the source's last component has become a link since the lstat
    // above.
    if (fd < 0) return Error::last_os_error();
    struct stat st;
    bool stat_ok = ::fstat(fd, &st) == 0;
    // Built before the close, which could change errno.
    Error why = stat_ok ? Error(fmt::format("{} is not a regular file", quote_str(w.source.native())))
                        : Error::last_os_error();
    ::close(fd);
    if (!stat_ok || !S_ISREG(st.st_mode)) return why;
    std::string name = normalise_bundle_name(w.name);
    put_le(head, name.size(), 4);
    head += name;
    put_le(head, static_cast<uint64_t>(st.st_size), 8);
    plan.parts.push_back({std::move(head), std::move(w.source), static_cast<uint64_t>(st.st_size)});
    // A moved-from string has an unspecified value, so it is emptied before the next entry's
    // framing is added.
    head.clear();
  }
  for (const auto& part : plan.parts) plan.total += part.literal.size() + part.file_size;
  return plan;
}

Result<std::string> pack_manifest_sources(std::string_view manifest) {
  QF_TRY(plan, plan_manifest_bundle(manifest));
  std::string out;
  // Exact, because each file's data is brought to its planned size below; the whole bundle is held
  // in memory.
  out.reserve(plan.total);
  for (const auto& part : plan.parts) {
    out += part.literal;
    QF_TRY(data, read_file_capped(part.file, UINT64_MAX));
    // The framing says how many bytes follow: a file that changed size since
    // it was measured is sent as it was measured (cut, or padded with zeros).
    data.resize(part.file_size, '\0');
    out += data;
  }
  return out;
}

}  // namespace qf::vault
