/*
 * Checks which argument lists count as a daemon on the default port 5288.
 */
#include "daemon/runtime/takeover.hpp"

#include <gtest/gtest.h>

namespace qf::daemon {
namespace {

// The program's base name must be exactly quillfern. A missing value after -p and the joined form
// -p7000 both count as the default port, whereas an empty --port= does not. With -p 5288 and
// --port 1 together the answer is no.
TEST(Takeover, WhichCommandLinesAreDefaultPortDaemons) {
  struct Case {
    std::vector<std::string> args;
    bool ended;
  } cases[] = {
      {{"quillfern", "daemon"}, true},
      {{"/usr/bin/quillfern", "daemon", "--port", "5288"}, true},
      {{"quillfern", "daemon", "-p", "5288"}, true},
      {{"quillfern", "daemon", "--port=5288"}, true},
      {{"quillfern", "daemon", "-p", "7000"}, false},
      {{"quillfern", "daemon", "--port=7000"}, false},
      {{"quillfern", "daemon", "-p7000"}, true},
      {{"quillfern", "daemon", "--port="}, false},
      {{"quillfern", "daemon", "-p"}, true},
      {{"quillfern", "tray"}, false},
      {{"quillfern-dev", "daemon"}, false},
      {{"quillfern"}, false},
      {{"/opt/x/quillfern", "daemon", "-p", "5288", "--port", "1"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(is_default_port_daemon(c.args), c.ended) << line;
  }
}

}  // namespace
}  // namespace qf::daemon
