/*
 * Turns a clip event into one line of JSON and back. Writing copies the nine fields into an object
 * and prints it compactly; reading trims the line, parses it strictly and takes the same nine
 * fields out of a record, stopping at the first error.
 */
#include "core/hooks/watch_event.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace qf {

std::string serialize_watch_clip_event_json(const WatchClipEvent& e) {
  json::Json j = json::Json::object();
  j["clip_id"] = e.clip_id;
  j["mesh"] = e.mesh;
  j["mime"] = e.mime;
  j["origin"] = e.origin;
  j["disposition"] = e.disposition;
  j["matched_prefix"] = e.matched_prefix;
  j["text"] = e.text;
  j["stripped_text"] = e.stripped_text;
  j["timestamp_ms"] = e.timestamp_ms;
  return json::compact(j);
}

Result<WatchClipEvent> parse_watch_clip_event(std::string_view line) {
  QF_TRY(doc, json::parse_strict(trim(line)));
  QF_TRY(r, json::Record::open(doc, "WatchClipEvent",
                               {"clip_id", "mesh", "mime", "origin", "disposition", "matched_prefix", "text",
                                "stripped_text", "timestamp_ms"}));
  WatchClipEvent e;
  // The first entry spells out std::pair because the other braced entries take their type from it.
  // Each pointer leads into the local event, which is dropped if a field fails.
  for (auto [field, into] : {std::pair{"clip_id", &e.clip_id}, {"mesh", &e.mesh}, {"mime", &e.mime},
                             {"origin", &e.origin}, {"disposition", &e.disposition},
                             {"matched_prefix", &e.matched_prefix}, {"text", &e.text},
                             {"stripped_text", &e.stripped_text}}) {
    QF_TRY(value, r.required<std::string>(field));
    *into = std::move(value);
  }
  QF_TRY(ts, r.required<int64_t>("timestamp_ms"));
  e.timestamp_ms = ts;
  return e;
}

}  // namespace qf
