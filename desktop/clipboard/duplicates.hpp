#pragma once
// Whether new clipboard content is already among the newest clips of the
// vault, even when its digest was never recorded (an image that came back
// converted to PNG, text that came back without its tag).

#include <string_view>

#include "core/vault/layout.hpp"

namespace qf {

bool find_recent_duplicate_clip(const vault::VaultPaths& paths, std::string_view content, std::string_view mime);

}  // namespace qf
