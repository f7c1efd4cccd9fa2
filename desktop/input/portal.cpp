/*
 * Types text through a chain of D-Bus requests in which each set-up step has two answers: a method
 * reply that names a request handle, and a Response signal that carries the outcome. The signal
 * handler stores outcomes in a shared Responses table; the sending code takes the handle from the
 * reply and waits on that table. CreateSession, SelectDevices and Start must pass in this order
 * before any key goes out, and the first failure ends the attempt.
 */
#include "desktop/input/portal.hpp"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "desktop/dbus/connection.hpp"
#include "desktop/input/keysym.hpp"

namespace qf::input {

namespace {

using Clock = std::chrono::steady_clock;
using Options = std::map<std::string, sdbus::Variant>;

const dbus::Endpoint kPortal{kPortalName, kPortalPath, kRemoteDesktopInterface};

// The Responses that arrived, by request handle.
struct Responses {
  // Guards by_handle, which the subscription's handler fills and await_response reads.
  std::mutex mu;
  std::condition_variable cv;
  // Also keeps codes that arrive before anyone waits for them.
  std::map<std::string, uint32_t> by_handle;
};

// Reading the handle throws when the reply does not hold an object path; that becomes a returned
// error naming the step.
Result<std::string> request_handle(sdbus::MethodReply& reply, const char* step) {
  try {
    sdbus::ObjectPath handle;
    reply >> handle;
    return std::string(handle);
  } catch (const sdbus::Error& e) {
    return Error(std::string("Unexpected ") + step + " reply", Error(dbus::describe(e)));
  }
}

// Waits for the Response of `handle`; only code 0 lets the step pass.
Status await_response(Responses& r, const std::string& handle, std::chrono::milliseconds limit, const char* step) {
  std::unique_lock lock(r.mu);
  // The condition is tested before sleeping, so a Response already stored passes at once. It also
  // ignores wake-ups caused by other handles.
  if (!r.cv.wait_for(lock, limit, [&] { return r.by_handle.count(handle) > 0; }))
    return Error(std::string(step) + " got no response within " + std::to_string(limit.count()) + " ms");
  const uint32_t code = r.by_handle[handle];
  if (code != 0) return Error(std::string(step) + " was refused (response " + std::to_string(code) + ")");
  return {};
}

}  // namespace

// A D-Bus path element may hold only letters, digits and underscores, so the colon and dots of a
// unique name cannot stay.
std::string portal_sender_part(std::string_view unique_name) {
  while (unique_name.starts_with(':')) unique_name.remove_prefix(1);
  std::string out(unique_name);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

// The last element has to equal the session_handle_token sent with CreateSession, because the
// portal names the session's object after it. That is why the path can be computed here without
// reading it from the Response.
std::string portal_session_path(std::string_view unique_name, pid_t pid) {
  return "/org/freedesktop/portal/desktop/session/" + portal_sender_part(unique_name) + "/quillfern_sess_" +
         std::to_string(pid);
}

Status send_portal_keystrokes(std::string_view text, const PortalLimits& limits) {
  QF_TRY(bus, dbus::Connection::open(dbus::BusKind::kSession, limits.connect));
  const pid_t pid = ::getpid();
  const std::string handle_token = "quillfern_" + std::to_string(pid);
  const std::string session_token = "quillfern_sess_" + std::to_string(pid);
  const std::string& unique = bus->unique_name();
  // Both the session path and the signal match below are built from this name.
  if (unique.empty()) return Error("No D-Bus unique name");
  const std::string session_path = portal_session_path(unique, pid);
  if (!dbus::is_valid_object_path(session_path)) return Error("Invalid object path: " + session_path);

  // Subscribed before the first call: the portal may answer a request before
  // its reply reaches us.
  auto responses = std::make_shared<Responses>();
  // The path_namespace covers all requests of this connection, so one subscription serves the
  // three steps and the message path tells them apart. The handler shares ownership of the table,
  // which keeps it alive for as long as the handler exists.
  QF_TRY(subscription,
         bus->subscribe("type='signal',sender='" + std::string(kPortalName) +
                            "',interface='org.freedesktop.portal.Request',member='Response',path_namespace='"
                            "/org/freedesktop/portal/desktop/request/" + portal_sender_part(unique) + "'",
                        [responses](sdbus::Message& msg) {
                          uint32_t code = 0;
                          msg >> code;
                          std::lock_guard lock(responses->mu);
                          // emplace keeps the first code for a handle; a repeated signal would
                          // change nothing.
                          responses->by_handle.emplace(msg.getPath(), code);
                          responses->cv.notify_all();
                        }));

  QF_TRY(created, bus->call(
                      kPortal, "CreateSession",
                      [&](sdbus::MethodCall& call) {
                        call << Options{{"handle_token", sdbus::Variant(handle_token)},
                                        {"session_handle_token", sdbus::Variant(session_token)}};
                      },
                      limits.create_reply));
  QF_TRY(create_handle, request_handle(created, "CreateSession"));
  QF_CHECK(await_response(*responses, create_handle, limits.create_response, "CreateSession"));

  QF_TRY(selected, bus->call(
                       kPortal, "SelectDevices",
                       [&](sdbus::MethodCall& call) {
                         // types is a bit mask in which 1 is the keyboard, so no pointer or touch
                         // access is requested.
                         call << sdbus::ObjectPath(session_path) << Options{{"types", sdbus::Variant(uint32_t{1})}};
                       },
                       limits.select_reply));
  QF_TRY(select_handle, request_handle(selected, "SelectDevices"));
  QF_CHECK(await_response(*responses, select_handle, limits.select_response, "SelectDevices"));

  QF_TRY(started, bus->call(
                      kPortal, "Start",
                      [&](sdbus::MethodCall& call) {
                        call << sdbus::ObjectPath(session_path) << std::string() << Options{};
                      },
                      limits.start_reply));
  QF_TRY(start_handle, request_handle(started, "Start"));
  // The default limit is 20 s here against 2 s for the earlier steps, since a person may have to
  // answer a dialog.
  QF_CHECK(await_response(*responses, start_handle, limits.start_response, "Start"));

  for (char32_t c : code_points(text)) {
    // The portal takes a signed 32-bit key symbol. The largest one for a Unicode character,
    // 0x0110FFFF, still fits.
    const int32_t keysym = static_cast<int32_t>(keysym_for_char(c));
    // State 1 is the press and 0 the release. Each call waits for its reply before the next
    // starts, so "ab" takes four calls in order.
    for (uint32_t state : {1u, 0u}) {
      QF_TRY(answered, bus->call(
                           kPortal, "NotifyKeyboardKeysym",
                           [&](sdbus::MethodCall& call) {
                             call << sdbus::ObjectPath(session_path) << Options{} << keysym << state;
                           },
                           limits.key_call));
      (void)answered;
    }
  }
  return {};
}

Status type_text_portal(std::string_view text) {
  try {
    return send_portal_keystrokes(text);
  } catch (...) {
    return Error("portal thread panicked");
  }
}

}  // namespace qf::input
