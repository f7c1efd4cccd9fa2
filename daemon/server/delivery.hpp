#pragma once
// What the desktop user sees of a clip from another device: one
// notification per clip id, when the preferences ask for it; and the forms of
// a tagged text recorded so the clipboard monitor does not take them back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/index.hpp"

namespace qf::server {

// Never fails; nothing happens in a run with a private configuration.
void deliver_received_clip(const vault::StoredClipEntry& entry, const std::string& mesh,
                           const std::string& local_identity);
// True (and recorded) the first time a clip id is seen among the last 256.
bool check_recent_delivery(std::string_view clip_id);
std::optional<std::string> strip_clip_tag(std::string_view text);

}  // namespace qf::server
