/*
 * Asks the kernel through SO_PEERCRED who is at the other end of a Unix socket, and treats a short
 * answer as a failure.
 */
#include "core/ipc/peer_check.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace qf::ipc {

Result<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Error(fmt::format("IPC peer credential verification failed: {}", Error::last_os_error().message));
  if (len != sizeof cred)
    return Error(fmt::format("IPC peer credential verification failed: {}", Error::from_errno(EINVAL).message));
  return cred.uid;
}

}  // namespace qf::ipc
