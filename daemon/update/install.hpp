#pragma once
// Putting a verified build in place of every installed copy: each copy
// replaced through a sibling and a rename, and the copies this process may
// not write installed together by one elevated script that checks every
// file's digest before it moves it in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf::update {

// Who runs an installation decides how it may elevate: a daemon only
// through the user's own service manager, the command line also through
// sudo and pkexec.
enum class UpdateCaller { kCommandLine, kDaemon };

// The "new" and "old" siblings: the extension of the last component
// replaced ("quillfern-android.apk" → "quillfern-android.new"), or ".new"
// appended when it has none.
std::filesystem::path sibling_path(const std::filesystem::path& dest, std::string_view ext);

// The unprivileged replacement: parents created, the bytes written to the
// "new" sibling (0755), the "old" one removed, the "new" one renamed over
// the destination.
Status replace_binary_direct(const std::filesystem::path& dest, std::string_view bytes);

// replace_binary_direct, and the elevated install when the destination may
// not be written (EACCES, EPERM, EROFS).
Result<bool> replace_binary_atomically(const std::filesystem::path& dest, std::string_view bytes,
                                       UpdateCaller caller);

struct InstallPair {
  std::filesystem::path dest;
  std::string_view bytes;
};

// The install script: for each (stage, destination, digest) it copies the
// stage to "<dest>.new" with mode 0600, hashes that copy, and only when the
// digest matches makes it 0755 and moves it over the destination; a
// mismatch removes both files, names the destination and ends with 1.
extern const std::string_view kInstallScript;

// Writes each pair's bytes as a stage file into a private directory of its
// own below binary_staging_dir(), runs the script through the first
// elevation method that succeeds (systemd-run --user; from the command line
// also sudo -n, pkexec in a graphical session and sudo on the foreground
// terminal, the last two unless QUILLFERN_NO_PKEXEC is set), removes the
// stage directory and returns every destination.
Result<std::vector<std::filesystem::path>> install_staged_binaries(const std::vector<InstallPair>& pairs,
                                                                   UpdateCaller caller);

// Every installed copy of the main binary (the running executable unless it
// lives in a mounted application image, dist/bundle of a checkout,
// ~/.local/bin, the per-platform folder; ~/.local/bin/quillfern is created
// when there is none) and, when companion bytes are given, of
// quillfern-desktop. One "✓ Updated …" line per kind on standard error.
Status install_downloaded_binary(std::string_view version, std::string_view main_bytes,
                                 std::optional<std::string_view> companion_bytes, UpdateCaller caller);

// After a background process printed into the user's terminal, makes the
// foreground program redraw (a one-column resize and back).
void nudge_terminal_redraw();

// True when this process is a background job of a terminal and it cleared
// the current line there.
bool clear_background_terminal_line();

}  // namespace qf::update
