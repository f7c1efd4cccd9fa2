#pragma once
// A private D-Bus bus per test: a dbus-daemon of its own on a path socket,
// exported as DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS for the code
// under test, so the host's buses are never touched. Services for it (mock
// servers) are started with `spawn` and ended with the bus.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "unit/config/test_util.hpp"

namespace qf::testing {

using namespace std::chrono_literals;

enum class BusType { kSession, kSystem };

struct PrivateBus {
  TempDir dir;
  BusType type;
  pid_t bus_pid = 0;
  std::string address;
  std::vector<pid_t> children;

  // With `activation`, the bus starts the services of the standard session
  // service directories on demand (xfconfd for xfconf-query); they inherit
  // the environment of the test at the bus's start.
  explicit PrivateBus(BusType t, bool activation = false) : type(t) {
    spit(dir / "bus.conf",
         std::string("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>") +
             (type == BusType::kSession ? "session" : "system") + "</type><listen>unix:path=" + socket() +
             "</listen><auth>EXTERNAL</auth>" + (activation ? "<standard_session_servicedirs/>" : "") +
             "<policy context=\"default\">"
             "<allow user=\"*\"/><allow own=\"*\"/>"
             "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
             "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>"
             "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
             "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>"
             "</policy></busconfig>\n");
    start();
    address = "unix:path=" + socket();
    ::setenv(variable(), address.c_str(), 1);
  }
  ~PrivateBus() {
    for (pid_t pid : children) ::kill(pid, SIGTERM);
    if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  std::string socket() const { return (dir / "socket").string(); }
  const char* variable() const {
    return type == BusType::kSession ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS";
  }

  // A program that serves on this bus (its streams on the null device);
  // ended with the bus.
  pid_t spawn(std::vector<std::string> argv) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.stdout_mode = StreamMode::kNull;
    spec.stderr_mode = StreamMode::kNull;
    auto pid = spawn_detached(spec);
    EXPECT_TRUE(pid.ok()) << spec.argv[0];
    if (!pid.ok()) return 0;
    children.push_back(*pid);
    return *pid;
  }

  // Until `name` has an owner on the bus, at most `bound`.
  bool wait_for_name(const std::string& name, std::chrono::seconds bound = 30s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      ProcessSpec spec;
      spec.argv = {"busctl", "--address=" + address, "status", name};
      spec.stderr_mode = StreamMode::kNull;
      spec.timeout = 10s;
      auto r = run_process(spec);
      if (r.ok() && r->success()) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << name << " never appeared on the private bus";
    return false;
  }

  // `gdbus <verb> --session|--system <args>` on this bus (gdbus's --address
  // speaks to a peer, not to a bus: its signals would never be routed).
  std::string gdbus(const std::string& verb, const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.argv = {"gdbus", verb, type == BusType::kSession ? "--session" : "--system"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_set = {{variable(), address}};
    spec.timeout = 30s;
    auto r = run_process(spec);
    EXPECT_TRUE(r.ok() && r->success()) << verb << ": " << (r.ok() ? r->err : r.error().message);
    return r.ok() ? r->out : std::string();
  }

  // The bus ends at once, as when it crashes; its services go with it.
  void kill_bus() {
    if (bus_pid > 0) ::kill(bus_pid, SIGKILL);
    bus_pid = 0;
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    children.clear();
  }

  // A new bus on the same socket, as after a restart of the session.
  void restart() {
    kill_bus();
    std::error_code ec;
    std::filesystem::remove(socket(), ec);
    start();
  }

 private:
  void start() {
    ProcessSpec bus;
    bus.argv = {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--fork", "--print-pid=1"};
    bus.timeout = 30s;
    auto started = run_process(bus);
    EXPECT_TRUE(started.ok() && started->success()) << (started.ok() ? started->err : started.error().message);
    if (!started.ok()) return;
    std::istringstream out(started->out);
    out >> bus_pid;
  }
};

}  // namespace qf::testing
