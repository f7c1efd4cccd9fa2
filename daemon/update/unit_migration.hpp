#pragma once
// The user's service unit of the daemon: an older form mounted the home
// directory read-only for it, which keeps updates from writing the binaries.

#include <string>

namespace qf::update {

// The two replacements, ProtectHome first; the text unchanged when it holds
// no "ProtectHome=read-only".
std::string migrated_unit_text(const std::string& text);

// Rewrites ~/.config/systemd/user/quillfern.service when it holds the old
// lines, then reloads the user's service manager (through a transient unit
// when the file cannot be written). Nothing when QUILLFERN_CONFIG_DIR or
// QUILLFERN_IPC_SOCKET is present. Every failure is ignored.
void migrate_systemd_user_unit();

}  // namespace qf::update
