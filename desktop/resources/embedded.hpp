#pragma once
// The files the executable carries: the application icon, the tray pixmaps
// and the history window script (resources/ at build time).

#include <string_view>

namespace qf::resources {

// The 128 x 128 RGBA PNG of the application icon.
std::string_view app_icon_png();

// Light 48, light 24, dark 48, dark 24: ARGB32 in network byte order, rows
// top to bottom, no padding (23,040 bytes).
std::string_view tray_pixmap_bytes();

// The history window script (UTF-8).
std::string_view history_gui_script();

}  // namespace qf::resources
