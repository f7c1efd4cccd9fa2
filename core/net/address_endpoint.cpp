/*
 * Turns a host and port into TCP endpoints, asking the resolver only when the host doesn't parse
 * as an address.
 */
#include "core/net/address_endpoint.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace qf {

std::optional<asio::ip::tcp::endpoint> address_endpoint(std::string_view host, uint16_t port) {
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(address, port);
}

asio::awaitable<ConnectTargets> connect_targets(asio::ip::tcp::resolver& resolver, std::string host, uint16_t port) {
  ConnectTargets out;
  if (auto at = address_endpoint(host, port)) {
    out.endpoints.push_back(*at);
    co_return out;
  }
  // The port goes out as digits, so no service name is looked up. redirect_error stores a failure,
  // cancellation included, in out.error instead of throwing it from the coroutine.
  auto found = co_await resolver.async_resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service,
                                               asio::redirect_error(asio::use_awaitable, out.error));
  if (!out.error)
    for (const auto& entry : found) out.endpoints.push_back(entry.endpoint());
  co_return out;
}

}  // namespace qf
