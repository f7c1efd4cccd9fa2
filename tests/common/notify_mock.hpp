/*
 * Starts the mock server on a borrowed bus, then runs a helper script once per query or command
 * and parses the JSON lines it prints. The server belongs to the bus, which ends it, so the bus
 * must outlive this object.
 */
#pragma once
// python3-dbusmock's notification server on a private session bus, and what
// tests read back from it (tests/common/notify_mock.py).
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bus_fixture.hpp"

namespace qf::testing {

struct NotifyMock {
  PrivateBus& bus;

  // `capabilities` goes into the JSON unescaped, so it must hold no quotes or backslashes.
  explicit NotifyMock(PrivateBus& b, const std::string& capabilities = "body actions inline-reply") : bus(b) {
    bus.spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-p",
               R"({"capabilities": ")" + capabilities + R"("})"});
    // Spawning returns before the name is owned; a timeout here records a test failure but
    // construction still completes.
    bus.wait_for_name("org.freedesktop.Notifications");
  }

  std::string run(const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", QF_SOURCE_DIR "/tests/common/notify_mock.py"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_set = {{"DBUS_SESSION_BUS_ADDRESS", bus.address}};
    spec.timeout = std::chrono::seconds(60);
    auto r = run_process(spec);
    // A script that ran but exited non-zero fails the test, yet its output is still returned.
    EXPECT_TRUE(r.ok() && r->success()) << args.front() << ": " << (r.ok() ? r->err : r.error().message);
    return r.ok() ? r->out : std::string();
  }

  // One array per call: [method, arg, ...].
  std::vector<nlohmann::json> calls() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(run({"calls"}));
    // No output gives an empty list; a line that isn't JSON throws.
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> calls_of(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (auto& c : calls())
      if (c[0] == method) out.push_back(c);
    return out;
  }
  void clear() { run({"clear"}); }
  // `std::to_string` writes six decimals: 0.5 is passed as "0.500000".
  void stall(double seconds) { run({"stall", std::to_string(seconds)}); }
};

}  // namespace qf::testing
