// Receiving the notification server's signals: the owner of the service
// name, the match rules, decoding, and the hand-over to the runtime.
#include "daemon/notifications/action_listener.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>

#include "core/base/env.hpp"
#include "desktop/dbus/connection.hpp"
#include "desktop/notify/bus_client.hpp"

namespace qf::notifications {

namespace {

using namespace std::chrono_literals;

using SignalChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<NotificationSignal>)>;

// Signals waiting for the task; beyond that the server is flooding us and
// the surplus is dropped.
constexpr size_t kPendingSignals = 64;
constexpr auto kConnectBound = 5s;
constexpr auto kOwnerLookupBound = 5s;

const char* const kBusName = "org.freedesktop.DBus";

// The unique name that owns org.freedesktop.Notifications now; written by
// the loop thread, read by it too (both handlers run there).
struct Owner {
  std::mutex mu;
  std::string unique;
  void set(std::string name) {
    std::lock_guard lock(mu);
    unique = std::move(name);
  }
  bool is(const std::string& sender) {
    std::lock_guard lock(mu);
    return !unique.empty() && sender == unique;
  }
};

struct Listening {
  std::shared_ptr<dbus::Connection> bus;
  dbus::Subscription owner_changes;
  dbus::Subscription signals;
};

std::shared_ptr<NotificationSignal> decode(sdbus::Message& msg) {
  auto s = std::make_shared<NotificationSignal>();
  const std::string member = msg.getMemberName();
  try {
    if (member == "ActionInvoked") {
      s->kind = NotificationSignal::Kind::kActionInvoked;
      msg >> s->id >> s->text;
    } else if (member == "NotificationReplied") {
      s->kind = NotificationSignal::Kind::kReplied;
      msg >> s->id >> s->text;
    } else if (member == "NotificationClosed") {
      s->kind = NotificationSignal::Kind::kClosed;
      msg >> s->id >> s->reason;
    } else {
      return nullptr;
    }
  } catch (const sdbus::Error&) {
    return nullptr;  // not the signature the member has
  }
  return s;
}

// Subscribes (NameOwnerChanged first, so no change is missed between the
// lookup and the subscription), then asks who owns the name now. Blocks.
std::shared_ptr<Listening> listen(std::shared_ptr<dbus::Connection> bus, std::shared_ptr<SignalChannel> channel) {
  auto out = std::make_shared<Listening>();
  out->bus = bus;
  auto owner = std::make_shared<Owner>();
  const std::string name = notify::kNotificationsName;
  auto changes = bus->subscribe(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='" + name + "'",
      [owner, name](sdbus::Message& msg) {
        if (msg.getSender() != kBusName) return;
        std::string changed, old_owner, new_owner;
        msg >> changed >> old_owner >> new_owner;
        if (changed == name) owner->set(new_owner);
      });
  if (!changes) return nullptr;
  out->owner_changes = std::move(changes).value();

  auto signals = bus->subscribe(
      "type='signal',sender='" + name + "',interface='" + notify::kNotificationsInterface + "',path='" +
          notify::kNotificationsPath + "'",
      [owner, channel](sdbus::Message& msg) {
        if (!owner->is(msg.getSender())) return;
        if (auto s = decode(msg)) (void)channel->try_send(asio::error_code{}, std::move(s));
      });
  if (!signals) return nullptr;
  out->signals = std::move(signals).value();

  auto current = bus->call({kBusName, "/org/freedesktop/DBus", kBusName}, "GetNameOwner",
                           [&](sdbus::MethodCall& call) { call << name; }, kOwnerLookupBound);
  if (current) {
    try {
      std::string unique;
      *current >> unique;
      owner->set(unique);
    } catch (const sdbus::Error&) {
    }
  }
  // No owner yet is fine: NameOwnerChanged tells us when a server arrives.
  return out;
}

}  // namespace

void spawn_notification_action_listener(const std::string& node_id) {
  if (env_is_set("QUILLFERN_CONFIG_DIR") || env_is_set("QUILLFERN_IPC_SOCKET")) return;
  rt::Runtime* runtime = rt::current_runtime();
  if (!runtime) return;
  asio::co_spawn(runtime->executor(), run_notification_action_listener(node_id), asio::detached);
}

rt::Task<void> run_notification_action_listener(std::string node_id) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<dbus::Connection> bus = co_await rt::run_blocking([]() -> std::shared_ptr<dbus::Connection> {
    auto c = notify::connect_notification_bus(std::chrono::steady_clock::now() + kConnectBound);
    if (!c) return nullptr;
    return std::move(c).value();
  });
  if (!bus) co_return;
  auto channel = std::make_shared<SignalChannel>(ex, kPendingSignals);
  std::shared_ptr<Listening> listening = co_await rt::run_blocking([&] { return listen(bus, channel); });
  if (!listening) co_return;
  // The stream ends with the connection.
  bus->on_lost([weak = std::weak_ptr<SignalChannel>(channel)] {
    if (auto c = weak.lock()) c->close();
  });
  for (;;) {
    auto [ec, signal] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !signal) break;
    co_await handle_notification_action(std::move(*signal), node_id);
  }
}

}  // namespace qf::notifications
