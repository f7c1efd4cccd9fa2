// A peer's (or the desktop web engine's) whole answer to a GET, POST or
// DELETE; chunked bodies; path parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/peer_http/peer_http.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_pchar_or_percent(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@%").find(c) != std::string_view::npos;
}

// `data` as chunks of sizes taken in turn from `sizes` (each 1..256), with
// an extension on every other size line and the last chunk of size 0.
std::string chunked(std::string_view data, std::string_view sizes) {
  std::string out;
  size_t i = 0, turn = 0;
  char hex[32];
  while (i < data.size()) {
    size_t n = sizes.empty() ? 7 : static_cast<uint8_t>(sizes[turn % sizes.size()]) + 1;
    n = std::min(n, data.size() - i);
    snprintf(hex, sizeof hex, turn % 2 ? "%zx;x=y\r\n" : "%zX\r\n", n);
    out += hex;
    out.append(data.substr(i, n));
    out += "\r\n";
    i += n;
    ++turn;
  }
  return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const size_t cap = size / 2;
  auto body = qf::parse_peer_get_answer(bytes, cap);
  if (body) {
    check(body->size() <= cap);
    size_t sep = bytes.find("\r\n\r\n");
    check(sep != std::string_view::npos);
    std::string_view head = bytes.substr(0, sep);
    if (!qf::has_chunked_transfer_encoding(head)) check(*body == bytes.substr(sep + 4));
  }
  if (auto post = qf::parse_peer_post_answer(bytes)) check(post->size() <= size);
  if (qf::peer_delete_acknowledged(bytes, qf::DeleteTarget::kOther))
    check(qf::peer_delete_acknowledged(bytes, qf::DeleteTarget::kPlainClipId));

  auto decoded = qf::decode_chunked_body(bytes);
  if (decoded) check(decoded->size() <= bytes.size());

  // Any data, chunked any way, decodes to itself.
  std::string_view sizes = bytes.substr(0, std::min<size_t>(size, 8));
  std::string_view payload = bytes.substr(sizes.size());
  check(qf::decode_chunked_body(chunked(payload, sizes)) == std::string(payload));

  // Path parts: only pchar and escapes, and they decode to the input.
  std::string part = qf::encode_path_part(bytes);
  std::string back;
  for (size_t i = 0; i < part.size(); ++i) {
    check(is_pchar_or_percent(part[i]));
    if (part[i] == '%') {
      check(i + 2 < part.size());
      back.push_back(static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      back.push_back(part[i]);
    }
  }
  check(back == bytes);
  size_t path_cap = qf::peer_answer_cap_for_path(bytes);
  check(path_cap == qf::kSyncAnswerCap || path_cap == qf::kBinaryAnswerCap || path_cap == qf::kPeerAnswerCap);
  return 0;
}
