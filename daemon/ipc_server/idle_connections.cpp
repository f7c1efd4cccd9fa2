#include "daemon/ipc_server/idle_connections.hpp"

#include <sys/socket.h>

namespace qf {

uint64_t IdleConnections::add(int fd) {
  std::lock_guard lock(mu_);
  uint64_t t = next_++;
  waiting_.emplace(t, fd);
  return t;
}

void IdleConnections::remove(uint64_t ticket) {
  std::lock_guard lock(mu_);
  waiting_.erase(ticket);
}

size_t IdleConnections::evict_oldest(size_t n) {
  std::lock_guard lock(mu_);
  size_t done = 0;
  // Under the lock: a registered descriptor is still open (its owner removes
  // the ticket before closing it), so the shutdown cannot hit a reused number.
  while (done < n && !waiting_.empty()) {
    auto first = waiting_.begin();
    ::shutdown(first->second, SHUT_RDWR);
    waiting_.erase(first);
    ++done;
  }
  return done;
}

size_t IdleConnections::size() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace qf
