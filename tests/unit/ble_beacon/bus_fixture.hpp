#pragma once
// A private system bus (tests/common/bus_fixture.hpp) with python3-dbusmock's
// bluez5 template on it; the host's system bus is never touched.
#include <string>
#include <vector>

#include "common/bus_fixture.hpp"

namespace qf::ble::testing {

using namespace std::chrono_literals;

struct PrivateSystemBus : qf::testing::PrivateBus {
  // Starts the bus; with `bluez`, the mock BlueZ on it too.
  explicit PrivateSystemBus(bool bluez = true) : PrivateBus(qf::testing::BusType::kSystem) {
    if (!bluez) return;
    spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "bluez5"});
    run("wait");
  }

  // mock_bluez.py with these arguments; its output.
  std::string run(const std::string& a, const std::string& b = "", const std::string& c = "",
                  const std::vector<std::string>& more = {}) {
    ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", QF_SOURCE_DIR "/tests/unit/ble_beacon/mock_bluez.py", a};
    for (const std::string& s : {b, c})
      if (!s.empty()) spec.argv.push_back(s);
    spec.argv.insert(spec.argv.end(), more.begin(), more.end());
    spec.timeout = 40s;
    auto r = run_process(spec);
    EXPECT_TRUE(r.ok() && r->success()) << a << " " << b << ": " << (r.ok() ? r->err : r.error().message);
    return r.ok() ? r->out : std::string();
  }
};

}  // namespace qf::ble::testing
