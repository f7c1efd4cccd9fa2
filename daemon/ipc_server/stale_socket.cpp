/*
 * Checks what lies at an IPC path and unlinks it only when its owner and type allow, so that a new
 * socket or link can be made there.
 */
#include "daemon/ipc_server/stale_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace qf {

Status remove_stale_ipc_socket(const std::filesystem::path& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, so owner and type are the link's and not its target's.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error(fmt::format("Failed to lstat IPC path {}", path.string()), Error::last_os_error());
  }
  uid_t euid = ::geteuid();
  if (euid != 0 && st.st_uid != euid)
    return Error(fmt::format("Refusing to unlink IPC path {} owned by UID {} (expected UID {})", path.string(),
                             st.st_uid, euid));
  if (!S_ISSOCK(st.st_mode) && !S_ISLNK(st.st_mode))
    return Error(fmt::format("Refusing to unlink IPC path {}: existing entry is neither a socket nor a symlink",
                             path.string()));
  // An entry that vanished since the lstat counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error(fmt::format("Failed to unlink stale IPC socket {}", path.string()), Error::last_os_error());
  return {};
}

}  // namespace qf
