#pragma once
// What the clip commands take from the subsystems beside them: the file
// receiver (cli/file_receiver) wired with desktop notifications
// (desktop/notify). What the commands take from the sync engine is in
// cli/peer_seams.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
// HookDisposition, parse_clip_disposition and disposition_word, for the
// clip commands.
#include "core/hooks/disposition.hpp"

namespace qf {

namespace file_receiver {
class OutMirrors;
}

// Fetches a file clip's files or a placeholder's payload from the peers
// (cli/file_receiver), with progress on standard error and desktop
// notifications; nothing when no peer gives it. With `mirrors`, the files
// are also written into the paste's target folder as they arrive.
rt::Task<std::optional<std::string>> paste_file_clip(std::string mesh, vault::VaultPaths paths,
                                                    vault::StoredClipEntry entry,
                                                    file_receiver::OutMirrors* mirrors = nullptr);

}  // namespace qf
