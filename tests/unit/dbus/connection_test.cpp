// The shared D-Bus connection against private buses: bounded calls, a lost
// bus that wakes its waiting calls, a bus that never greets, signals.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/bus_fixture.hpp"
#include "desktop/dbus/connection.hpp"

namespace qf::dbus {
namespace {

using namespace std::chrono_literals;
using qf::testing::BusType;
using qf::testing::PrivateBus;

const Endpoint kStall{"org.example.Stall", "/stall", "org.example.Stall"};

// python3-dbusmock serving org.example.Stall, whose Sleep never answers in
// time and Echo answers at once.
void start_stall_service(PrivateBus& bus) {
  bus.spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", kStall.destination, kStall.path, kStall.interface});
  ASSERT_TRUE(bus.wait_for_name(kStall.destination));
  for (const auto& [name, in, out, code] :
       std::vector<std::array<std::string, 4>>{{"Sleep", "", "", "time.sleep(60)"}, {"Echo", "s", "s", "ret = args[0]"}}) {
    bus.gdbus("call", {"--dest", kStall.destination, "--object-path", kStall.path, "--method",
                       "org.freedesktop.DBus.Mock.AddMethod", kStall.interface, name, in, out, code});
  }
}

TEST(DbusConnection, CallsAreBoundedAndALostBusWakesThem) {
  PrivateBus bus(BusType::kSession);
  start_stall_service(bus);
  auto conn = Connection::open(BusKind::kSession, 5s);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE((*conn)->unique_name().starts_with(":"));

  auto echo = (*conn)->call(kStall, "Echo", [](sdbus::MethodCall& c) { c << std::string("hi"); }, 5s);
  ASSERT_TRUE(echo) << echo.error().message;
  std::string back;
  *echo >> back;
  EXPECT_EQ(back, "hi");
  // The library's errors are caught by their type: the library is loaded on
  // first use, and its type information is a twin of ours, not the same object.
  auto again = (*conn)->call(kStall, "Echo", [](sdbus::MethodCall& c) { c << std::string("hi"); }, 5s);
  ASSERT_TRUE(again) << again.error().message;
  std::string caught;
  try {
    int32_t wrong = 0;
    *again >> wrong;
  } catch (const sdbus::Error& e) {
    caught = e.getName();
  } catch (const std::exception& e) {
    caught = "not as sdbus::Error";
  }
  EXPECT_EQ(caught, "System.Error.ENXIO");  // the read's errno, as the library names it

  auto stalled = (*conn)->call(kStall, "Sleep", nullptr, 200ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "Sleep failed");

  // A call waiting far longer than the test is woken by the end of the bus.
  std::atomic<bool> returned{false};
  std::string why;
  std::thread waiter([&] {
    auto r = (*conn)->call(kStall, "Sleep", nullptr, 600s);
    if (!r) why = r.error().cause ? r.error().cause->message : r.error().message;
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  bus.kill_bus();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE((*conn)->wait_lost(10s));
  EXPECT_FALSE((*conn)->alive());
  EXPECT_FALSE((*conn)->call(kStall, "Echo", [](sdbus::MethodCall& c) { c << std::string("x"); }, 1s));
  EXPECT_FALSE((*conn)->subscribe("type='signal'", [](sdbus::Message&) {}));
}

// A socket that accepts connections but never speaks: the open gives up.
TEST(DbusConnection, OpenGivesUpOnABusThatNeverGreets) {
  qf::testing::TempDir dir;
  const std::string path = (dir / "mute").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  auto conn = Connection::open(BusKind::kSession, 300ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "Cannot connect to the D-Bus bus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
  EXPECT_FALSE(Connection::open(BusKind::kSession, 5s));
  ::close(fd);
}

TEST(DbusConnection, SubscriptionDeliversSignalsUntilDropped) {
  PrivateBus bus(BusType::kSession);
  auto conn = Connection::open(BusKind::kSession, 5s);
  ASSERT_TRUE(conn);
  std::atomic<int> seen{0};
  auto sub = (*conn)->subscribe("type='signal',interface='org.example.Ping'", [&](sdbus::Message& m) {
    if (m.getMemberName() == "Ping") ++seen;
  });
  ASSERT_TRUE(sub) << sub.error().message;
  auto emit = [&] { bus.gdbus("emit", {"--object-path", "/p", "--signal", "org.example.Ping.Ping"}); };
  emit();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (seen == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen, 1);
  *sub = Subscription();
  emit();
  // The echo of a call made after the emit proves the bus has passed the
  // signal on by now.
  ASSERT_TRUE((*conn)->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"}, "GetId",
                            nullptr, 5s));
  EXPECT_EQ(seen, 1);
}

TEST(DbusPaths, ObjectPathRules) {
  for (const char* ok : {"/", "/a", "/org/freedesktop/portal/desktop/session/1_42/quillfern_sess_731"})
    EXPECT_TRUE(is_valid_object_path(ok)) << ok;
  for (const char* bad : {"", "a", "/a/", "//a", "/a-b", "/a.b", "/é"}) EXPECT_FALSE(is_valid_object_path(bad)) << bad;
}

}  // namespace
}  // namespace qf::dbus
