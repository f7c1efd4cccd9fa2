#pragma once
// Connections that wait for a request line, oldest wait first, so that the
// accept loop can make room when the process runs out of descriptors: a
// crowd of silent clients would otherwise hold every descriptor until the
// 5 s idle cut and keep the next Ping waiting in the listen queue.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace qf {

class IdleConnections {
 public:
  // Registers `fd` as waiting; the ticket removes it. The connection must
  // remove its ticket before it closes `fd`.
  uint64_t add(int fd);
  void remove(uint64_t ticket);
  // Shuts down up to `n` of the connections that have waited longest (their
  // reads then end as at the end of the stream, and their tasks close them).
  // Returns how many were shut down.
  size_t evict_oldest(size_t n);
  size_t size();

 private:
  std::mutex mu_;
  std::map<uint64_t, int> waiting_;  // tickets grow, so the first waited longest
  uint64_t next_ = 1;
};

// Registered for the life of one wait for a request line.
class IdleTicket {
 public:
  IdleTicket(IdleConnections& idle, int fd) : idle_(idle), ticket_(idle.add(fd)) {}
  ~IdleTicket() { idle_.remove(ticket_); }
  IdleTicket(const IdleTicket&) = delete;
  IdleTicket& operator=(const IdleTicket&) = delete;

 private:
  IdleConnections& idle_;
  uint64_t ticket_;
};

}  // namespace qf
