// The fixed rules by which an answer to a GET, POST or DELETE is judged.
#include <algorithm>
#include <cstring>

#include "core/base/text.hpp"
#include "core/peer_http/answer_head.hpp"
#include "core/peer_http/peer_http.hpp"

namespace qf {

namespace peer_http_detail {

namespace {

// Splits raw HTTP answers into head and body and decides whether each counts as a success, with
// different rules per method. GET and POST answers go through split_200; GET then checks the
// declared lengths, undoes chunking and applies the size cap, while POST only requires a UTF-8
// body. A DELETE answer is judged by its status line alone. Many helpers return views, so the text
// they were given must outlive the result.
constexpr std::string_view kContentLength = "content-length:";

// The declared lengths of the head that read as numbers.
template <class F>
void for_each_declared_length(std::string_view head, F f) {
  for (auto line : header_lines(head)) {
    if (line.size() < kContentLength.size()) continue;
    if (ascii_lower(line.substr(0, kContentLength.size())) != kContentLength) continue;
    // A value that is no plain number, such as "5, 5", is skipped rather than failing the answer.
    if (auto n = parse_number(trim_ws(line.substr(kContentLength.size())), 10)) f(*n);
  }
}

}  // namespace

std::vector<std::string_view> header_lines(std::string_view block) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes block.size(), so a block ending in LF yields a final empty line, and an
  // empty block yields one empty line.
  while (start <= block.size()) {
    size_t lf = block.find('\n', start);
    std::string_view line = block.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::string_view trim_ws(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_number(std::string_view s, int base) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Tests before multiplying, so v cannot wrap. In base 10, with v at 1844674407370955161, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

uint64_t largest_declared_length(std::string_view head) {
  uint64_t most = 0;
  for_each_declared_length(head, [&](uint64_t n) { most = std::max(most, n); });
  return most;
}

}  // namespace peer_http_detail

using namespace peer_http_detail;

bool has_chunked_transfer_encoding(std::string_view header_block) {
  for (auto line : header_lines(header_block)) {
    if (line.empty()) continue;
    if (ascii_lower(line).find("transfer-encoding: chunked") != std::string::npos) return true;
  }
  return false;
}

// Decodes the chunks that start at `from` and writes the result at the start of text, so anything
// before `from` is overwritten or cut off. On false, text may already be partly overwritten and
// must not be used.
bool decode_chunked_in_place(std::string& text, size_t from) {
  // Each chunk's data moves left over its size line: writing never passes
  // reading, so one buffer does.
  std::string_view body = std::string_view(text).substr(std::min(from, text.size()));
  size_t out = 0;  // decoded bytes, written at text[out]
  auto finish = [&] {
    text.resize(out);
    return true;
  };
  if (body.empty()) return finish();
  size_t k = 0;
  for (;;) {
    if (body.size() - k < 2) return false;
    size_t crlf = body.find("\r\n", k);
    if (crlf == std::string_view::npos) return false;
    std::string_view size_line = body.substr(k, crlf - k);
    if (!is_valid_utf8(size_line)) return false;
    // Extensions after ";" are dropped; the size is not trimmed again, so
    // "4 ;x" has no size.
    size_line = trim_ws(size_line);
    size_line = size_line.substr(0, size_line.find(';'));
    auto size = parse_number(size_line, 16);
    if (!size) return false;
    if (*size == 0) return finish();
    // For "4\r\nWiki\r\n0\r\n\r\n", crlf is 1 and data is 3; the four bytes are moved, k becomes
    // 9, and the size 0 found there ends the decoding with "Wiki".
    size_t data = crlf + 2;
    // A truncated last chunk is dropped; what came before it stands.
    if (*size > body.size() - data) return finish();
    // Source and target can overlap when a chunk is longer than the distance it moves, hence
    // memmove and not memcpy.
    std::memmove(text.data() + out, body.data() + data, static_cast<size_t>(*size));
    out += static_cast<size_t>(*size);
    k = data + static_cast<size_t>(*size) + 2;
    // A body that stops after a complete chunk, without the closing zero chunk, is accepted.
    if (k >= body.size()) return finish();
  }
}

std::optional<std::string> decode_chunked_body(std::string_view body) {
  std::string text(body);
  if (!decode_chunked_in_place(text, 0)) return std::nullopt;
  return text;
}

namespace {

// The head (lossy UTF-8) and the body of an answer whose status is 200.
struct Split200 {
  // The head is a copy but the body is a view into the answer, so only the head stays usable once
  // the answer is moved or changed.
  std::string head;
  std::string_view body;
};

std::optional<Split200> split_200(std::string_view answer) {
  if (answer.size() < 4) return std::nullopt;
  size_t sep = answer.find("\r\n\r\n");
  if (sep == std::string_view::npos) return std::nullopt;
  Split200 out{utf8_lossy(answer.substr(0, sep)), answer.substr(sep + 4)};
  if (out.head.size() < 12 || (out.head.compare(0, 12, "HTTP/1.1 200") != 0 && out.head.compare(0, 12, "HTTP/1.0 200") != 0))
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> take_peer_get_answer(std::string&& answer, size_t cap) {
  auto split = split_200(answer);
  if (!split) return std::nullopt;
  bool short_body = false;
  // Every readable declaration counts, not only the first; a smaller one
  // does not shorten the body.
  for_each_declared_length(split->head, [&](uint64_t n) { short_body |= n > split->body.size(); });
  if (short_body) return std::nullopt;
  // The offset has to be taken before the move below, which may leave split->body dangling.
  const size_t body_at = answer.size() - split->body.size();
  std::string text = std::move(answer);
  if (has_chunked_transfer_encoding(split->head)) {
    if (!decode_chunked_in_place(text, body_at)) return std::nullopt;
  } else {
    text.erase(0, body_at);
  }
  // The cap applies to the decoded body, so neither the head nor chunk framing counts against it.
  if (text.size() > cap) return std::nullopt;
  return text;
}

std::optional<std::string> parse_peer_get_answer(std::string_view answer, size_t cap) {
  // Copies the answer because the decoding works in place and needs a string of its own.
  return take_peer_get_answer(std::string(answer), cap);
}

std::optional<std::string> parse_peer_post_answer(std::string_view answer) {
  auto split = split_200(answer);
  if (!split) return std::nullopt;
  if (!is_valid_utf8(split->body)) return std::nullopt;
  return std::string(split->body);
}

bool peer_delete_acknowledged(std::string_view answer, DeleteTarget target) {
  if (!answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 ")) return false;
  std::string_view rest = answer.substr(9);
  if (rest.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i)
    if (rest[i] < '0' || rest[i] > '9') return false;
  // The code must end after three digits: "HTTP/1.1 204" and "HTTP/1.1 204 No Content" pass,
  // "HTTP/1.1 2040" does not.
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n') return false;
  std::string_view code = rest.substr(0, 3);
  if (code[0] == '2') return true;
  // For a plain clip id, 404 also counts as acknowledged; for other targets it is a failure.
  return code == "404" && target == DeleteTarget::kPlainClipId;
}

}  // namespace qf
