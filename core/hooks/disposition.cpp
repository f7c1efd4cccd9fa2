/*
 * Maps free-form words to dispositions and back, and merges two dispositions into one.
 */
#include "core/hooks/disposition.hpp"

#include <string>

#include "core/base/text.hpp"

namespace qf {

HookDisposition parse_clip_disposition(std::string_view word) {
  std::string w = ascii_lower(trim(word));
  if (w == "skip" || w == "noclipboard" || w == "no-clipboard") return HookDisposition::kSkip;
  if (w == "delete" || w == "swallow" || w == "consume" || w == "ephemeral") return HookDisposition::kSwallow;
  // An empty or misspelt word also ends here, so it keeps the clip.
  return HookDisposition::kKeep;
}

std::string_view disposition_word(HookDisposition d) {
  switch (d) {
    case HookDisposition::kSkip: return "skip";
    case HookDisposition::kSwallow: return "swallow";
    default: return "keep";
  }
}

HookDisposition combine_dispositions(HookDisposition a, HookDisposition b) {
  // Relies on the enumerators' numeric order: kSkip (1) with kSwallow (2) gives kSwallow.
  return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

}  // namespace qf
