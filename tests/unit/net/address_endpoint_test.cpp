/*
 * Checks that a host written as an IP address becomes an endpoint directly while a name goes
 * through the resolver, with connect_targets covering both in one coroutine.
 */
#include "core/net/address_endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(AddressEndpoint, AddressesConnectAsWrittenNamesNeedALookup) {
  struct Case {
    const char* host;
    const char* address;  // nullptr: a name
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"10.77.0.2", "10.77.0.2"}, Case{"::1", "::1"},
                        Case{"fe80::1%lo", "fe80::1%lo"}, Case{"localhost", nullptr}, Case{"peer.local", nullptr},
                        Case{"", nullptr}, Case{"127.0.0.1:5288", nullptr}, Case{"[::1]", nullptr}}) {
    auto at = address_endpoint(c.host, 5288);
    if (!c.address) {
      EXPECT_FALSE(at) << c.host;
      continue;
    }
    ASSERT_TRUE(at) << c.host;
    EXPECT_EQ(at->address().to_string(), c.address);
    EXPECT_EQ(at->port(), 5288);
  }
}

// A name goes through the resolver (localhost: from /etc/hosts, no DNS); an
// address comes back as it is.
TEST(AddressEndpoint, ConnectTargetsLookUpOnlyNames) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  auto named = asio::co_spawn(io, connect_targets(resolver, "localhost", 5288), asio::use_future);
  auto written = asio::co_spawn(io, connect_targets(resolver, "10.77.0.2", 5288), asio::use_future);
  // Runs both coroutines to their end on this thread; calling get() before it would block for
  // ever.
  io.run();
  const ConnectTargets by_name = named.get(), by_address = written.get();
  ASSERT_FALSE(by_name.error) << by_name.error.message();
  ASSERT_FALSE(by_name.endpoints.empty());
  // localhost may resolve to IPv4, IPv6 or both, so the number of endpoints is left open.
  for (const auto& e : by_name.endpoints) {
    EXPECT_TRUE(e.address().is_loopback()) << e.address().to_string();
    EXPECT_EQ(e.port(), 5288);
  }
  ASSERT_EQ(by_address.endpoints.size(), 1u);
  EXPECT_EQ(by_address.endpoints[0], asio::ip::tcp::endpoint(asio::ip::make_address("10.77.0.2"), 5288));
}

}  // namespace
}  // namespace qf
