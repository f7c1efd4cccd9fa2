// Placeholder bodies until the POST and DELETE requests are built: nothing
// is sent. Remove this file with the real implementation.
#include "core/peer_http/peer_http.hpp"

namespace qf {

rt::Task<std::optional<std::string>> peer_http_post_json(std::string, uint16_t, std::string, std::string) {
  co_return std::nullopt;
}

rt::Task<bool> peer_http_delete(std::string, uint16_t, std::string) { co_return false; }

}  // namespace qf
