#pragma once
// The application icon files and the notifications that show it.

#include <string>
#include <string_view>

namespace qf::notify {

// Writes the embedded 128 x 128 icon where it is missing (the configuration
// directory's icons/, then the hicolor and pixmaps folders of the home
// directory) and returns the best reference to it: the first existing file
// of hicolor, pixmaps, configuration directory, else the bare name
// "quillfern". An existing file is never rewritten.
std::string install_app_icon();

// install_app_icon, then notify_desktop; neither when notifications are
// silenced (desktop_notifications_wanted).
void notify_desktop_with_icon(std::string_view title, std::string_view body);

}  // namespace qf::notify
