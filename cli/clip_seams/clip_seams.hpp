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
struct FetchedPayload;
}

// Fetches a file clip's files or a placeholder's payload from the peers
// (cli/file_receiver), with progress on standard error and desktop
// notifications; nothing when no peer gives it. With `mirrors`, the files
// are also written into the paste's target folder as they arrive.
rt::Task<std::optional<std::string>> paste_file_clip(std::string mesh, vault::VaultPaths paths,
                                                    vault::StoredClipEntry entry,
                                                    file_receiver::OutMirrors* mirrors = nullptr);
// The same; with `as_file`, a clip the origin offers as one file comes back
// as the file it was received into (cli/file_receiver/file_receiver.hpp),
// not read into memory.
rt::Task<std::optional<file_receiver::FetchedPayload>> paste_file_clip_payload(std::string mesh,
                                                                              vault::VaultPaths paths,
                                                                              vault::StoredClipEntry entry,
                                                                              file_receiver::OutMirrors* mirrors,
                                                                              bool as_file);

}  // namespace qf
