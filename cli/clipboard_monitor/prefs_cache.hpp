#pragma once
// The monitor's copy of config.json, parsed again only when the file's
// modification time or size changed: a tick every 800 ms must not parse it.

#include <filesystem>

#include "core/config/preferences.hpp"

namespace qf {

AppPreferences cached_preferences(const std::filesystem::path& prefs_path);
// Forgets the cached record, so the next call reads the file.
void invalidate_cached_preferences();

}  // namespace qf
