// Mesh names inside a query: a path part's encoding, and the bytes that
// would end the value or read as a space encoded as well.
#include <fmt/format.h>

#include "daemon/sync/round_steps.hpp"

namespace qf::sync {

std::string encode_query_value(std::string_view s) {
  std::string out;
  for (char c : qf::encode_path_part(s)) {
    if (c == '&' || c == '=' || c == '+')
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

}  // namespace qf::sync
