#pragma once
// A private system bus with python3-dbusmock's bluez5 template on it,
// exported as DBUS_SYSTEM_BUS_ADDRESS for the code under test; the host's
// system bus is never touched.
#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "unit/config/test_util.hpp"

namespace qf::ble::testing {

using namespace std::chrono_literals;

struct PrivateSystemBus {
  qf::testing::TempDir dir;
  pid_t bus_pid = 0;
  pid_t mock_pid = 0;
  std::string address;

  // Starts the bus; with `bluez`, the mock BlueZ on it too.
  explicit PrivateSystemBus(bool bluez = true) {
    const std::string socket = (dir / "socket").string();
    qf::testing::spit(dir / "bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>system</type><listen>unix:path=" + socket +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow user=\"*\"/><allow own=\"*\"/>"
                      "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
                      "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>"
                      "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
                      "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>"
                      "</policy></busconfig>\n");
    ProcessSpec bus;
    bus.argv = {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--fork", "--print-address=1",
                "--print-pid=1"};
    bus.timeout = 30s;
    auto started = run_process(bus);
    EXPECT_TRUE(started.ok() && started->success()) << (started.ok() ? started->err : started.error().message);
    if (!started.ok()) return;
    std::istringstream out(started->out);
    out >> address >> bus_pid;
    address = "unix:path=" + socket;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    if (!bluez) return;
    ProcessSpec mock;
    mock.argv = {"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "bluez5"};
    mock.stdout_mode = StreamMode::kNull;
    mock.stderr_mode = StreamMode::kNull;
    auto pid = spawn_detached(mock);
    EXPECT_TRUE(pid.ok());
    if (pid.ok()) mock_pid = *pid;
    run("wait");
  }
  ~PrivateSystemBus() {
    if (mock_pid > 0) ::kill(mock_pid, SIGTERM);
    if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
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
