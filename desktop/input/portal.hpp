#pragma once
// Typing on Wayland through the desktop portal's remote-desktop session:
// a session-bus connection of the attempt's own, CreateSession,
// SelectDevices (the keyboard) and Start, then one key-symbol press and
// release per character with NotifyKeyboardKeysym.
//
// Each of the first three steps passes only when the portal answers the
// request its reply names with a Response of code 0 (the user may refuse
// Start in a consent dialog); every call and every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf::input {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";

struct PortalLimits {
  std::chrono::milliseconds connect{350};
  std::chrono::milliseconds create_reply{350};
  std::chrono::milliseconds select_reply{350};
  std::chrono::milliseconds start_reply{500};
  std::chrono::milliseconds create_response{2000};
  std::chrono::milliseconds select_response{2000};
  std::chrono::milliseconds start_response{20000};
  std::chrono::milliseconds key_call{2000};
};

// ":1.42" -> "1_42".
std::string portal_sender_part(std::string_view unique_name);
// "/org/freedesktop/portal/desktop/session/<sender part>/quillfern_sess_<pid>".
std::string portal_session_path(std::string_view unique_name, pid_t pid);

Status send_portal_keystrokes(std::string_view text, const PortalLimits& limits = {});
// The attempt run to its end on the calling thread; whatever it throws is
// the error "portal thread panicked".
Status type_text_portal(std::string_view text);

}  // namespace qf::input
