#pragma once
// This device's own peer id: host-user-word, unique among the devices known
// from the peers files, kept in config.json.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/config/preferences.hpp"

namespace qf {

std::string read_host_name();
std::string sanitize_device_part(std::string_view raw, std::string_view fallback);

// Device words used by other devices in every peers file of the configuration
// directory (location: that directory or a *.json file in it; none:
// resolve_config_dir()). Ids starting with `prefix` or equal to `exclude` do
// not count. Never fails.
std::set<std::string> used_device_words(const std::optional<std::filesystem::path>& location, std::string_view prefix,
                                        std::optional<std::string_view> exclude);

// "host-user" as generate_local_peer_id derives it from a host name and a
// user name. A host part that would make the id a placeholder (localhost,
// node, peer) becomes "device", so the id stays stable from call to call.
std::string device_id_prefix(std::string_view host_name, std::string_view user_name);

std::string generate_local_peer_id(const std::optional<std::filesystem::path>& location = std::nullopt);

// The string value of the top-level "local_peer_id" member of preferences
// text that does not parse (truncated, a duplicate key, a wrong type
// elsewhere), read leniently: the last such member whose value is a whole
// JSON string. Nothing when there is none.
std::optional<std::string> salvage_local_peer_id(std::string_view text);

// The one way to get this device's peer id. Generates and stores one when the
// stored id is absent, generic or collides with another device's word; stores
// the canonical form when it differs. When `prefs` holds no id because the
// file at `prefs_path` does not parse, the id is salvaged from that file
// first, so a damaged file never costs the device its name (the file is then
// left as it is unless the id has to change). Never fails (a failed save is
// retried by the next call).
std::string ensure_local_peer_id(AppPreferences& prefs, const std::filesystem::path& prefs_path);

}  // namespace qf
