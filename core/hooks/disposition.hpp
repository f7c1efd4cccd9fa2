#pragma once
// What a clip receives from the rules and watchers that match it: kept, kept
// off the local clipboard, or removed again. Two dispositions combine to the
// stronger one.

#include <string_view>

namespace qf {

enum class HookDisposition { kKeep = 0, kSkip = 1, kSwallow = 2 };

// Trimmed, ASCII case ignored: skip/noclipboard/no-clipboard give skip;
// delete/swallow/consume/ephemeral give swallow; every other word keep.
HookDisposition parse_clip_disposition(std::string_view word);
// "keep", "skip" or "swallow".
std::string_view disposition_word(HookDisposition d);
// The stronger of the two: swallow over skip over keep.
HookDisposition combine_dispositions(HookDisposition a, HookDisposition b);

}  // namespace qf
