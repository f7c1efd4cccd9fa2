/*
 * Turns the raw bytes of one HTTP request head into the values that routing needs, and builds the
 * head passed on to the engine. A caller finds the end of the head first and parses the part
 * before it; the same offset later tells the rewrite where header lines stop and body bytes begin.
 * Parsing splits the request line into words, cuts the target at the question mark and reads the
 * query through one shared lookup. No state is kept between calls, and missing values come back as
 * empty optionals or empty fields.
 */
#include "daemon/front/request.hpp"

#include <vector>

#include "core/base/text.hpp"
#include "core/config/mesh_names.hpp"
#include "core/vault/layout.hpp"

namespace qf::front {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is folded, so `lower_prefix` must already be in lower case or it never matches.
bool starts_with_ignoring_case(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i)
    if (lower(s[i]) != lower_prefix[i]) return false;
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first usable value of `key` in the query: pieces split at "&", key and
// value at the first "=", the key compared exactly, the value trimmed.
template <class F>
auto query_value(std::string_view query, std::string_view key, F usable) -> decltype(usable(query)) {
  size_t start = 0;
  // `start` may equal the size after a trailing "&"; the last piece is then empty and has no "=",
  // so it is skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    // A value that `usable` rejects does not end the search: "platform=&platform=linux" gives
    // "linux".
    if (eq != std::string_view::npos && piece.substr(0, eq) == key)
      if (auto v = usable(trim_ascii(piece.substr(eq + 1)))) return v;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

// Splits at runs of white space: the ASCII ones and the Unicode spaces a
// request line could carry after lossy decoding.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  // Empty words are dropped, so runs of spaces and spaces at either end add nothing. The clear()
  // puts the moved-from string back into a known state.
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    size_t space_len = 0;
    if (is_ascii_space(static_cast<char>(c))) space_len = 1;
    else if (c == 0xC2 && i + 1 < line.size() &&
             (static_cast<unsigned char>(line[i + 1]) == 0x85 || static_cast<unsigned char>(line[i + 1]) == 0xA0))
      space_len = 2;
    else if (c == 0xE2 && i + 2 < line.size()) {
      // Three-byte UTF-8 spaces: E2 80 80 to E2 80 8A are U+2000 to U+200A. The test `c2 <= 0x8A`
      // needs no lower bound because the caller passes text through utf8_lossy first, and
      // continuation bytes start at 0x80.
      unsigned char c1 = static_cast<unsigned char>(line[i + 1]), c2 = static_cast<unsigned char>(line[i + 2]);
      if ((c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) || (c1 == 0x81 && c2 == 0x9F))
        space_len = 3;
    } else if (c == 0xE3 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x80 &&
               static_cast<unsigned char>(line[i + 2]) == 0x80)
      space_len = 3;
    else if (c == 0xE1 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x9A &&
             static_cast<unsigned char>(line[i + 2]) == 0x80)
      space_len = 3;
    if (space_len) {
      flush();
      i += space_len;
    } else {
      cur.push_back(line[i++]);
    }
  }
  flush();
  return out;
}

}  // namespace

// `upper` must be given in upper case, as only `method` is folded; "get" therefore counts as
// "GET".
bool method_is(std::string_view method, std::string_view upper) {
  if (method.size() != upper.size()) return false;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

std::optional<size_t> head_end(std::string_view bytes) {
  // For "GET / HTTP/1.1", CR LF, "Host: a" and the blank line this is 14 + 2 + 7 = 23, so the head
  // before it has no CR LF after its last header line.
  size_t p = bytes.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

std::optional<std::string> query_platform(std::string_view query) {
  return query_value(query, "platform", [](std::string_view v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    return std::string(v);
  });
}

std::optional<uint64_t> query_offset(std::string_view query) { return query_value(query, "offset", parse_plus_u64); }
std::optional<uint64_t> query_length(std::string_view query) { return query_value(query, "length", parse_plus_u64); }

std::optional<std::string> percent_decode(std::string_view s) {
  auto hex = [](char c) { return hex_digit_value(static_cast<unsigned char>(c)); };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string: "%4" fails here, while "%2F" passes and gives 2 * 16
    // + 15 = 47, a "/". Decoding is a single pass, so "%2541" becomes "%41" and stays so.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> pull_request_id(const FrontRequest& req) {
  constexpr std::string_view kManifest = "/api/mesh/pull-manifest/", kChunk = "/api/mesh/pull-chunk/";
  const bool manifest = req.path.starts_with(kManifest);
  if (!manifest && !req.path.starts_with(kChunk)) return std::nullopt;
  auto clip_id = percent_decode(std::string_view(req.path).substr(manifest ? kManifest.size() : kChunk.size()));
  // Checked after decoding, so that an escaped character cannot slip past the rules for clip ids.
  if (!clip_id || !vault::validate_clip_id(*clip_id) || vault::is_reserved_clip_id(*clip_id)) return std::nullopt;
  const std::string_view query = req.query ? std::string_view(*req.query) : std::string_view();
  auto text = [](std::string_view v) -> std::optional<std::string_view> {
    if (v.empty()) return std::nullopt;
    return v;
  };
  std::string mesh = "default";
  if (auto m = query_value(query, "mesh", text)) {
    auto decoded = percent_decode(*m);
    // "@" sets the mesh apart at the end of the request id, so a mesh name that contains one is
    // refused.
    if (!decoded || decoded->find('@') != std::string::npos || !validate_mesh_name_component(*decoded))
      return std::nullopt;
    mesh = std::move(*decoded);
  }
  std::string id = *clip_id;
  if (manifest) {
    id += ":manifest";
  } else {
    auto file = query_value(query, "file", parse_plus_u64);
    auto offset = query_value(query, "offset", parse_plus_u64);
    auto length = query_value(query, "length", parse_plus_u64);
    if (!file || !offset || !length) return std::nullopt;
    // With a valid clip id abc, file=0, offset=65536, length=4096 and mesh=work, the result is
    // "abc:chunk:0:65536:4096@work".
    id += ":chunk:" + std::to_string(*file) + ":" + std::to_string(*offset) + ":" + std::to_string(*length);
  }
  if (!eq_ignore_ascii_case(mesh, "default")) id += "@" + mesh;
  return id;
}

FrontRequest parse_front_request(std::string_view head) {
  FrontRequest r;
  std::string line = utf8_lossy(head.substr(0, head.find("\r\n")));
  auto words = split_words(line);
  if (words.size() > 0) r.method = words[0];
  if (words.size() > 1) r.target = words[1];
  size_t q = r.target.find('?');
  // Without a "?" `q` is npos and the whole target becomes the path. The path stays
  // percent-encoded; pull_request_id decodes its own part.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) {
    r.query = r.target.substr(q + 1);
    r.platform = query_platform(*r.query);
    r.offset = query_offset(*r.query);
    r.length = query_length(*r.query);
  }
  constexpr std::string_view kBinaries = "/api/binaries/";
  if (r.path == "/android.apk" || r.path == "/apk") r.file_name = "quillfern-android.apk";
  else if (r.path.rfind(kBinaries, 0) == 0) r.file_name = r.path.substr(kBinaries.size());
  return r;
}

// `end` must come from head_end on the same bytes: the final substr skips the four bytes of the
// blank line and throws if `end + 4` lies past the end.
std::string rewrite_head_for_engine(std::string_view bytes, size_t end, std::string_view client_ip) {
  std::string_view head = bytes.substr(0, end);
  std::string out;
  size_t first = head.find("\r\n");
  out.append(head.substr(0, first));
  out.append("\r\n");
  size_t pos = first == std::string_view::npos ? head.size() : first + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    pos = next == std::string_view::npos ? head.size() : next + 2;
    if (line.empty()) continue;
    // The colon is part of the prefix, so a header whose name merely begins with "Connection" is
    // kept.
    if (starts_with_ignoring_case(line, "connection:") || starts_with_ignoring_case(line, "x-forwarded-for:")) continue;
    out.append(line);
    out.append("\r\n");
  }
  out.append("X-Forwarded-For: ");
  out.append(client_ip);
  // Asks the engine to close after its one answer, which is what lets the relay loop in
  // forward_to_engine finish.
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(bytes.substr(end + 4));
  return out;
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  // Starting at the first CR LF leaves the request line out of the search. A head without one has
  // no header lines and gives nothing.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && eq_ignore_ascii_case(line.substr(0, colon), name))
      return std::string(trim_space_tab(line.substr(colon + 1)));
    at = end;
  }
  return std::nullopt;
}

}  // namespace qf::front
