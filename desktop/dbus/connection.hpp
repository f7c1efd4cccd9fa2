#pragma once
// One D-Bus connection with an event-loop thread of its own, and method calls
// that are sent asynchronously and awaited by the calling thread with a bound.
//
// Why asynchronous: the other side may call back into us before it answers
// (BlueZ reads the beacon's properties before it answers
// RegisterAdvertisement; a portal or notification server may send signals),
// and a synchronous sdbus-c++ call would hold the connection meanwhile.
// Why our own loop thread: sdbus-c++'s enterEventLoopAsync thread lets an
// sdbus::Error escape when the bus goes away, which ends the process. Here
// every loop and every call catches; a lost bus only ends the connection:
// its calls fail, its subscriptions fall silent, and `alive()` turns false.
//
// sdbus-c++ (v1 API) guards its messages and sends with a mutex of its own;
// proxies are made per call on the calling thread, as the library allows
// while the loop runs elsewhere.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "core/base/error.hpp"

namespace qf::dbus {

enum class BusKind {
  kSession,  // DBUS_SESSION_BUS_ADDRESS (sd-bus's usual discovery)
  kSystem,   // DBUS_SYSTEM_BUS_ADDRESS when set, else the system bus
};

// Where a method call goes.
struct Endpoint {
  std::string destination;
  std::string path;
  std::string interface;
};

class Connection;

// A signal subscription: delivery stops when it is destroyed. It keeps its
// connection open.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) = default;
  Subscription& operator=(Subscription&&);
  ~Subscription();

 private:
  friend class Connection;
  std::shared_ptr<Connection> conn_;
  sdbus::Slot slot_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects, waits for the bus's greeting (our unique name) and starts the
  // loop thread, all within `timeout`. A bus that accepts but never greets
  // is given up; the attempt then finishes on a helper thread by itself.
  static Result<std::shared_ptr<Connection>> open(BusKind kind, std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // For exporting objects, which the loop thread serves. They must be
  // destroyed before the connection.
  sdbus::IConnection& raw();
  // ":1.42"; fixed at open.
  const std::string& unique_name() const;
  // False once the loop has ended (the bus went away or refused us).
  bool alive() const;

  // Sends the call and waits at most `timeout` for its answer; also returns
  // (with an error) as soon as the connection is lost. `args` fills the
  // call's body on the calling thread.
  Result<sdbus::MethodReply> call(const Endpoint& to, const std::string& method,
                                  const std::function<void(sdbus::MethodCall&)>& args,
                                  std::chrono::milliseconds timeout);

  // Messages that match `rule` are handed to `on_message` on the loop thread
  // (which must not block long, and must not throw: what it throws is
  // dropped). Adding the rule is a call to the bus itself.
  Result<Subscription> subscribe(const std::string& rule, std::function<void(sdbus::Message&)> on_message);

  // Waits until the loop has ended; true when it has within `timeout`.
  bool wait_lost(std::chrono::milliseconds timeout) const;
  // Runs `f` once when the loop ends (on the loop thread), or at once on the
  // calling thread when it has ended already. `f` must not throw.
  void on_lost(std::function<void()> f);

  struct State;

 private:
  explicit Connection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Loads sdbus-c++ (and libsystemd with what it needs) now, where the first
// D-Bus call would: for callers whose first call runs under a short
// deadline. On a loaded machine the loading alone took longer than that.
void load_dbus_library();

// The error's own text: "<name>: <message>".
std::string describe(const sdbus::Error& e);

// A D-Bus object path's rules (sd-bus's own check).
bool is_valid_object_path(const std::string& path);

}  // namespace qf::dbus
