// The small rules around calls: grpc-message encoding, grpc-timeout values,
// which header values we send, and the channel settings of the callers.

#include <gtest/gtest.h>

#include "core/rpc/client.hpp"
#include "core/rpc/grpc_status.hpp"

namespace qf::rpc {
namespace {

using namespace std::chrono_literals;

// The pairs run both ways. A bare percent sign stays as it is, and the round trip still holds: in
// "100%%20" the first sign is followed by "%2", which is no hex pair, so it is kept, and "%20"
// then becomes the space.
TEST(RpcRules, GrpcMessagePercentEncoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Missing request message.", "Missing%20request%20message."},
      {"100% \xc3\xbc", "100%%20%C3%BC"},
      {"a\"#<>?`{}b", "a%22%23%3C%3E%3F%60%7B%7Db"},
      {std::string("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"plain-text_ok:/,;=()[]!'*+&$@~|\\^", "plain-text_ok:/,;=()[]!'*+&$@~|\\^"},
  };
  for (const auto& [text, wire] : cases) {
    EXPECT_EQ(percent_encode_grpc_message(text), wire);
    EXPECT_EQ(percent_decode_grpc_message(wire), text);
  }
  // Malformed escapes, with non-hex digits or cut short, come back literally instead of failing
  // the decode.
  EXPECT_EQ(percent_decode_grpc_message("%zz%4"), "%zz%4");
}

TEST(RpcRules, GrpcTimeoutValues) {
  EXPECT_EQ(parse_grpc_timeout("100m"), std::chrono::nanoseconds(100ms));
  EXPECT_EQ(parse_grpc_timeout("1H"), std::chrono::nanoseconds(1h));
  EXPECT_EQ(parse_grpc_timeout("2M"), std::chrono::nanoseconds(2min));
  EXPECT_EQ(parse_grpc_timeout("3S"), std::chrono::nanoseconds(3s));
  EXPECT_EQ(parse_grpc_timeout("99999999u"), std::chrono::nanoseconds(99999999us));
  EXPECT_EQ(parse_grpc_timeout("5n"), std::chrono::nanoseconds(5));
  // The last hour count that fits int64 nanoseconds, and the first that does not.
  EXPECT_EQ(parse_grpc_timeout("2562047H"), std::chrono::nanoseconds(2562047h));
  // 2562048 hours are about 9.22337280e18 ns, just over the int64 limit of about 9.22337204e18, so
  // the result saturates instead of wrapping negative.
  EXPECT_EQ(parse_grpc_timeout("2562048H"), std::chrono::nanoseconds::max());
  EXPECT_EQ(parse_grpc_timeout("99999999H"), std::chrono::nanoseconds::max());
  // The same eight digits in minutes are about 6.0e18 ns, which still fits and must stay exact.
  EXPECT_EQ(parse_grpc_timeout("99999999M"), std::chrono::nanoseconds(99999999min));
  // Refused: no digits, no unit, nine digits, an unknown unit, a sign, a fraction, a leading
  // space.
  for (const char* bad : {"", "m", "100", "123456789m", "10x", "-1m", "1.5S", " 1S"})
    EXPECT_FALSE(parse_grpc_timeout(bad)) << bad;
}

TEST(RpcRules, OnlyPrintableAsciiValuesAreSent) {
  EXPECT_TRUE(is_sendable_header_value("10.0.0.2:5288"));
  EXPECT_TRUE(is_sendable_header_value(""));
  // The explicit length keeps the NUL byte; without it the string would be empty, which is
  // sendable.
  const std::vector<std::string> bad_values{"a\nb", "a\tb", "caf\xc3\xa9", std::string("\0", 1), "del\x7f"};
  for (const std::string& bad : bad_values) EXPECT_FALSE(is_sendable_header_value(bad));
  EXPECT_TRUE(is_sendable_header_name("x-quillfern-node-id"));
  // Unlike a value, a name may not be empty; HTTP/2 also requires lower case and keeps the leading
  // colon for pseudo-headers.
  for (const char* bad : {"", "X-Upper", ":path", "sp ace", "a\nb"}) EXPECT_FALSE(is_sendable_header_name(bad));
}

TEST(RpcRules, SyncRoundChannelFollowsItsBudget) {
  // The request timeout is at least 1000 ms and equals the budget up to 1200 ms; from 1201 ms it
  // jumps to 12000 ms, until larger budgets exceed that.
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> cases = {
      {800ms, 1000ms}, {1000ms, 1000ms}, {1100ms, 1100ms}, {1200ms, 1200ms},
      {1201ms, 12000ms}, {3000ms, 12000ms}, {12000ms, 12000ms}, {15000ms, 15000ms}};
  for (const auto& [budget, answer] : cases) {
    const ChannelSettings s = sync_round_channel(budget);
    EXPECT_EQ(s.connect_timeout, budget);
    EXPECT_EQ(s.request_timeout, answer) << budget.count();
    EXPECT_EQ(s.max_response, k256MiB);
    EXPECT_EQ(s.max_request, k256MiB);
  }
}

}  // namespace
}  // namespace qf::rpc
