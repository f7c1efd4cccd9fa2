#pragma once
// One clip event of the watch stream and its JSON line: what `watch` prints
// with --json and what the daemon writes on a Watch connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

struct WatchClipEvent {
  std::string clip_id;
  std::string mesh;
  std::string mime;
  std::string origin;  // "local" or "remote" from the daemon's intake, "vault" from the poll
  std::string disposition;
  std::string matched_prefix;
  std::string text;
  std::string stripped_text;
  int64_t timestamp_ms = 0;
  bool operator==(const WatchClipEvent&) const = default;
};

// One compact object: the eight strings, then the integer time stamp, in
// field order; no line feed.
std::string serialize_watch_clip_event_json(const WatchClipEvent& e);
// Surrounding white space is ignored; all nine keys are required (or an
// array of the nine values), a key given twice is an error, others are
// skipped.
Result<WatchClipEvent> parse_watch_clip_event(std::string_view line);

}  // namespace qf
