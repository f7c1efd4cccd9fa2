// The reader of the watch stream's lines (what a daemon, or whatever answers
// on the socket, sends to `watch`): no crash on any bytes; an accepted event
// writes back to one line that reads to the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/hooks/matching.hpp"
#include "core/hooks/watch_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto event = qf::parse_watch_clip_event(line);
  if (!event) return 0;
  const std::string written = qf::serialize_watch_clip_event_json(*event);
  if (written.find('\n') != std::string::npos || !written.starts_with("{\"clip_id\":")) std::abort();
  auto again = qf::parse_watch_clip_event(written);
  if (!again || !(*again == *event)) std::abort();
  // The event's own fields as a subscription's filter, as the daemon applies it.
  auto hit = qf::match_text_prefixes(event->text, {event->matched_prefix, event->stripped_text},
                                     event->disposition == "keep", event->origin == "local");
  if (hit && !event->text.ends_with(hit->text)) std::abort();
  return 0;
}
