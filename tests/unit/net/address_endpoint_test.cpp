#include "core/net/address_endpoint.hpp"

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

}  // namespace
}  // namespace qf
