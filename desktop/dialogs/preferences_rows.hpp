#pragma once
// The preferences fallback's rows (exposed for tests).

#include <string>
#include <utility>
#include <vector>

#include "core/config/preferences.hpp"

namespace qf::dialogs {

// (label, value shown) for the thirteen settings, in list order.
std::vector<std::pair<std::string, std::string>> preference_rows(const AppPreferences& p);

// "↺ Restore Defaults": the thirteen listed settings back to their defaults;
// every other field stays.
void restore_listed_defaults(AppPreferences& p);

// The thirteen listed settings of `from` copied onto `to`.
void copy_listed_fields(const AppPreferences& from, AppPreferences& to);

}  // namespace qf::dialogs
