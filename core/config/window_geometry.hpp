#pragma once
// Saved placement of each history-script window, keyed by its dialog key.

#include <cstdint>
#include <map>
#include <string>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace qf {

struct WindowGeometryEntry {
  std::string monitor;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool maximized = false;
  int32_t monitor_width = 0;
  int32_t monitor_height = 0;
  bool operator==(const WindowGeometryEntry&) const = default;
};

using WindowGeometryMap = std::map<std::string, WindowGeometryEntry>;

// The value of `window_geometry`: an object of entries (each an object or an
// array of its fields). A repeated dialog key keeps the later entry.
Result<WindowGeometryMap> read_window_geometry_map(const json::Json& v);
Result<WindowGeometryEntry> window_geometry_entry_from_json(const json::Json& v);
json::Json window_geometry_entry_to_json(const WindowGeometryEntry& e);

}  // namespace qf
