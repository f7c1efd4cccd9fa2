/*
 * Bus connections whose waiting is bounded by the caller's timeout, although the work happens on
 * other threads. Opening runs on a detached helper thread that hands over the finished bus; a
 * second thread then serves the event loop until the connection closes or the bus is lost. Callers
 * sleep on one condition variable in the shared state, which the loop thread signals both for
 * answers and for its own end. That state is held by the connection, the loop thread and the
 * answer handlers, so it outlives whichever goes first.
 */
#include "desktop/dbus/connection.hpp"

#include <sys/prctl.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/lazy_library.hpp"

#ifdef QF_LAZY_LIBRARY_sdbus
// The table of the stubs cmake/lazy_library.cmake generates for this module.
extern "C" const qf::LazyLibrary qf_lazy_sdbus;
#endif

namespace qf::dbus {

namespace {

// Calls the connection makes by itself (the bus's AddMatch) wait at most
// this long; sd-bus would wait 25 s.
constexpr uint64_t kInternalCallTimeoutUsec = 5'000'000;

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

struct Connection::State {
  std::unique_ptr<sdbus::IConnection> bus;
  std::string unique_name;
  std::thread loop;
  // Guards `loop_ended` and every call's answer; never held while an
  // sdbus-c++ function runs (the library may hold its own lock while it runs
  // our callbacks on the loop thread, and those take this one).
  mutable std::mutex mu;
  // Shared by waiters for different things (their own answer, or the loop's end), hence notify_all
  // and a predicate at each wait.
  mutable std::condition_variable cv;
  bool loop_ended = false;
  // Guarded by `mu` too; emptied when the loop ends.
  std::vector<std::function<void()>> on_lost;
};

void load_dbus_library() {
#ifdef QF_LAZY_LIBRARY_sdbus
  load_lazy_library(qf_lazy_sdbus);
#endif
}

std::string describe(const sdbus::Error& e) { return e.getName() + ": " + e.getMessage(); }

// `prev` starts as the leading slash, so "//a" fails at its second character just as "/a//b" fails
// later. "/a/" falls to the trailing-slash check, which "/" alone has already passed.
bool is_valid_object_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  char prev = '/';
  for (size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/') {
      if (prev == '/') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
    prev = c;
  }
  return true;
}

Subscription& Subscription::operator=(Subscription&& other) {
  if (this != &other) {
    // The match goes before the connection it lives on.
    slot_.reset();
    conn_.reset();
    slot_ = std::move(other.slot_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

// Dropping `conn_` may release the last reference, so the connection's destructor can run right
// here, on whatever thread destroys the subscription.
Subscription::~Subscription() {
  try {
    slot_.reset();
  } catch (...) {
  }
  conn_.reset();
}

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  State& s = *state_;
  try {
    // Makes enterEventLoop return on the loop thread. A deliberate close therefore counts as a
    // loss as well: functions registered with on_lost run before the join below returns.
    s.bus->leaveEventLoop();
  } catch (...) {
  }
  if (s.loop.joinable()) {
    // The last holder let go inside one of our own callbacks: the loop
    // thread cannot wait for itself. It holds the state and ends by itself.
    if (s.loop.get_id() == std::this_thread::get_id())
      s.loop.detach();
    else
      s.loop.join();
  }
}

Result<std::shared_ptr<Connection>> Connection::open(BusKind kind, std::chrono::milliseconds timeout) {
  // Shared by the waiting caller and the helper thread. `done` and `abandoned` are both decided
  // under `mu`, so exactly one side ends up owning the bus.
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    std::unique_ptr<sdbus::IConnection> bus;
    std::string name;
    std::string error;
  };
  auto attempt = std::make_shared<Attempt>();
  try {
    // Detached because a wait for a silent bus cannot be interrupted, and joining it would stretch
    // open() past its timeout.
    std::thread([attempt, kind] {
      std::unique_ptr<sdbus::IConnection> bus;
      std::string name, error;
      try {
        bus = kind == BusKind::kSession ? sdbus::createSessionBusConnection() : sdbus::createSystemBusConnection();
        bus->setMethodCallTimeout(kInternalCallTimeoutUsec);
        // Waits for the bus's answer to our Hello.
        name = bus->getUniqueName();
      } catch (const sdbus::Error& e) {
        error = describe(e);
        // A null bus is how the caller recognises failure once `done` is set.
        bus.reset();
      } catch (const std::exception& e) {
        error = e.what();
        bus.reset();
      }
      std::unique_lock lock(attempt->mu);
      if (attempt->abandoned) {
        lock.unlock();
        bus.reset();  // nobody waits for it any more
        return;
      }
      attempt->bus = std::move(bus);
      attempt->name = std::move(name);
      attempt->error = std::move(error);
      attempt->done = true;
      attempt->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return Error("Cannot connect to the D-Bus bus", Error(e.what()));
  }

  std::unique_lock lock(attempt->mu);
  if (!attempt->cv.wait_for(lock, timeout, [&] { return attempt->done; })) {
    // Set under the same lock the helper takes before handing over, so a late helper sees it and
    // closes the bus itself.
    attempt->abandoned = true;
    return Error("Cannot connect to the D-Bus bus", Error("no answer within " + ms_text(timeout)));
  }
  if (!attempt->bus) return Error("Cannot connect to the D-Bus bus", Error(attempt->error));

  auto state = std::make_shared<State>();
  state->bus = std::move(attempt->bus);
  state->unique_name = std::move(attempt->name);
  lock.unlock();
  try {
    // The thread captures the state, not the Connection: holding the latter would keep its
    // destructor, which stops the loop, from ever running.
    state->loop = std::thread([state] {
      ::prctl(PR_SET_NAME, "quillfern-dbus", 0, 0, 0);
      try {
        state->bus->enterEventLoop();
      } catch (...) {
        // The bus went away (or refused us): this connection is over, the
        // process is not.
      }
      std::vector<std::function<void()>> tell;
      {
        std::lock_guard guard(state->mu);
        state->loop_ended = true;
        // Setting the flag and taking the list under one lock means a function is either in this
        // list or finds `loop_ended` set in on_lost(), so none is missed or run twice. They run
        // after the lock is released, which lets them call alive().
        tell.swap(state->on_lost);
      }
      state->cv.notify_all();
      for (auto& f : tell) f();
    });
  } catch (const std::exception& e) {
    return Error("Cannot start the D-Bus event loop", Error(e.what()));
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Connection>(new Connection(std::move(state)));
}

sdbus::IConnection& Connection::raw() { return *state_->bus; }

const std::string& Connection::unique_name() const { return state_->unique_name; }

bool Connection::alive() const {
  std::lock_guard lock(state_->mu);
  return !state_->loop_ended;
}

// Called from a callback the loop is serving, this would wait out its timeout, since the loop
// cannot end meanwhile.
bool Connection::wait_lost(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->loop_ended; });
}

void Connection::on_lost(std::function<void()> f) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->loop_ended) {
      state_->on_lost.push_back(std::move(f));
      return;
    }
  }
  f();
}

// The answer arrives on the loop thread while the caller sleeps, so this must not be called from
// that thread: it would block the very answer it waits for.
Result<sdbus::MethodReply> Connection::call(const Endpoint& to, const std::string& method,
                                            const std::function<void(sdbus::MethodCall&)>& args,
                                            std::chrono::milliseconds timeout) {
  std::shared_ptr<State> s = state_;
  if (!alive()) return Error(method + " failed", Error("D-Bus connection lost"));
  struct Answer {
    bool done = false;
    std::optional<sdbus::MethodReply> reply;
    std::string error;
  };
  // On the heap and shared with the handler, which may still run when this function has already
  // given up.
  auto answer = std::make_shared<Answer>();
  try {
    // A proxy per call: it holds nothing between calls, and a call that is
    // given up goes with it.
    auto proxy = sdbus::createProxy(*s->bus, to.destination, to.path);
    auto call = proxy->createMethodCall(to.interface, method);
    if (args) args(call);
    auto on_answer = [answer, s](sdbus::MethodReply& reply, const sdbus::Error* err) {
      std::lock_guard lock(s->mu);
      if (err)
        answer->error = describe(*err);
      else
        answer->reply = reply;
      answer->done = true;
      s->cv.notify_all();
    };
    // Milliseconds to microseconds, at least 1 ms: 250 becomes 250000, while 0 or a negative value
    // becomes 1000. A negative count would otherwise turn into a huge unsigned one.
    const uint64_t usec = static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 1)) * 1000;
    auto pending = proxy->callMethod(call, on_answer, usec);
    std::optional<sdbus::MethodReply> reply;
    std::string error;
    bool lost = false;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait_for(lock, timeout, [&] { return answer->done || s->loop_ended; });
      // An answer that came in before the loop ended still counts, so it is checked ahead of the
      // loss.
      if (answer->done) {
        reply = std::move(answer->reply);
        error = std::move(answer->error);
      } else {
        lost = s->loop_ended;
      }
    }
    // Neither field set means silence. An error reply cannot look like that, because describe()
    // yields at least ": ".
    if (!reply && error.empty()) {
      pending.cancel();
      return Error(method + " failed", Error(lost ? "D-Bus connection lost" : "no answer within " + ms_text(timeout)));
    }
    if (!error.empty()) return Error(method + " failed", Error(error));
    return std::move(*reply);
  } catch (const sdbus::Error& e) {
    return Error(method + " failed", Error(describe(e)));
  } catch (const std::exception& e) {
    return Error(method + " failed", Error(e.what()));
  }
}

Result<Subscription> Connection::subscribe(const std::string& rule, std::function<void(sdbus::Message&)> on_message) {
  if (!alive()) return Error("Cannot subscribe to D-Bus signals", Error("D-Bus connection lost"));
  try {
    Subscription sub;
    sub.slot_ = state_->bus->addMatch(rule, [handler = std::move(on_message)](sdbus::Message& msg) {
      try {
        handler(msg);
      } catch (...) {
      }
    });
    sub.conn_ = shared_from_this();
    // `conn_` is filled only after addMatch succeeded. From here the subscription alone can keep
    // the connection open.
    return sub;
  } catch (const sdbus::Error& e) {
    return Error("Cannot subscribe to D-Bus signals", Error(describe(e)));
  } catch (const std::exception& e) {
    return Error("Cannot subscribe to D-Bus signals", Error(e.what()));
  }
}

}  // namespace qf::dbus
