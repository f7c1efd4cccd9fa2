#pragma once
// The user id of the process at the other end of a Unix stream socket.

#include <sys/types.h>

#include "core/base/error.hpp"

// QF_TRY inside a coroutine.
#define QF_TRY_CO(var, expr)                                   \
  auto QF_CONCAT(qf_rc_, __LINE__) = (expr);                   \
  if (!QF_CONCAT(qf_rc_, __LINE__).ok())                       \
    co_return std::move(QF_CONCAT(qf_rc_, __LINE__)).error(); \
  auto var = std::move(QF_CONCAT(qf_rc_, __LINE__)).value()

namespace qf::ipc {

// SO_PEERCRED; fails with "IPC peer credential verification failed: {}".
Result<uid_t> peer_uid(int fd);

}  // namespace qf::ipc
