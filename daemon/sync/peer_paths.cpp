// Clip ids and mesh names inside request paths: sent as they are when they
// are plain (UUIDs, "__control__:update", "<id>@work"), percent-encoded
// where a byte could end or bend the path.
#include <fmt/format.h>

#include "daemon/sync/round_steps.hpp"

namespace qf::sync {

namespace {

bool is_pchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                                 // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':                                                                     // sub-delims
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

std::string encode(std::string_view s, std::string_view also) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (is_pchar(c) && also.find(ch) == std::string_view::npos)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::string encode_path_part(std::string_view s) { return encode(s, ""); }
std::string encode_query_value(std::string_view s) { return encode(s, "&=+"); }

}  // namespace qf::sync
