/*
 * Converts saved window placements between JSON and their structs. Reading a map passes each value
 * to the entry reader, which accepts an object or an array of fields and fills absent ones with
 * empty, zero or false. Writing produces the object form.
 */
#include "core/config/window_geometry.hpp"

#include "core/config/state_file.hpp"

namespace qf {

Result<WindowGeometryEntry> window_geometry_entry_from_json(const json::Json& v) {
  json::Json scratch;
  // A minimum of 0 lets the array form stop after any field: ["DP-1", 10, 20] sets monitor, x and
  // y and leaves the size at 0.
  QF_TRY(r, state::open_record(v, "WindowGeometryEntry",
                               {"monitor", "x", "y", "width", "height", "maximized", "monitor_width",
                                "monitor_height"},
                               0, scratch));
  WindowGeometryEntry e;
  QF_TRY(monitor, r.or_default<std::string>("monitor", ""));
  QF_TRY(x, r.or_default<int32_t>("x", 0));
  QF_TRY(y, r.or_default<int32_t>("y", 0));
  QF_TRY(width, r.or_default<int32_t>("width", 0));
  QF_TRY(height, r.or_default<int32_t>("height", 0));
  QF_TRY(maximized, r.or_default<bool>("maximized", false));
  QF_TRY(mw, r.or_default<int32_t>("monitor_width", 0));
  QF_TRY(mh, r.or_default<int32_t>("monitor_height", 0));
  e.monitor = std::move(monitor);
  e.x = x;
  e.y = y;
  e.width = width;
  e.height = height;
  e.maximized = maximized;
  e.monitor_width = mw;
  e.monitor_height = mh;
  return e;
}

Result<WindowGeometryMap> read_window_geometry_map(const json::Json& v) {
  if (!v.is_object()) return Error("invalid type: " + json::describe(v) + ", expected a map");
  WindowGeometryMap out;
  for (const auto& [key, value] : v.items()) {
    // One entry of the wrong shape fails the whole map, so the caller gets an error and no partial
    // result.
    QF_TRY(e, window_geometry_entry_from_json(value));
    out[key] = std::move(e);
  }
  return out;
}

json::Json window_geometry_entry_to_json(const WindowGeometryEntry& e) {
  json::Json j = json::Json::object();
  j["monitor"] = e.monitor;
  j["x"] = e.x;
  j["y"] = e.y;
  j["width"] = e.width;
  j["height"] = e.height;
  j["maximized"] = e.maximized;
  j["monitor_width"] = e.monitor_width;
  j["monitor_height"] = e.monitor_height;
  return j;
}

}  // namespace qf
