#pragma once
// `tray --foreground`: the applet itself. One instance per configuration
// directory (tray.pid); the daemon in this process when none answers on
// 127.0.0.1:5288; the status-notifier item; the 2-second refresh; the
// clipboard monitor; the global hotkeys with the X11 listener; until SIGINT
// or SIGTERM.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

rt::Task<Status> run_tray_applet();

// The XFCE panel's plugins that host tray items, from the output of
// `xfconf-query -c xfce4-panel -p /plugins -l -v`: their property paths, in
// output order.
std::vector<std::string> tray_panel_plugins(std::string_view listing);

// The tray's notice of hotkeys moved to a fallback or blocked, as one text;
// empty when there is nothing to tell.
std::string hotkey_notice_text(const std::vector<std::string>& lines);

}  // namespace qf
