#pragma once
// Room for request messages on the server side. A call lets its request
// message in (grants its HTTP/2 window) only once the message's whole length
// fits both its connection's share and the server's budget; until then the
// peer can send no more than the small window every stream starts with.
// A message larger than a connection may hold takes the server's one large
// place instead: large clips come in one after another and do not wait for
// small calls, nor small calls for them. Bytes stay counted until the call
// lets go of its request (after its handler), not only while they arrive.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qf::rpc {

inline constexpr size_t kServerBodyBudget = 64 * 1024 * 1024;
inline constexpr size_t kConnectionBodyBudget = 16 * 1024 * 1024;

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  explicit BodyBudget(size_t server_limit = kServerBodyBudget, size_t connection_limit = kConnectionBodyBudget)
      : server_limit_(server_limit), connection_limit_(connection_limit) {}

  // One connection's share; opened when the connection starts.
  struct Account {
    size_t used = 0;  // guarded by the budget's mutex
  };
  std::shared_ptr<Account> open_account() { return std::make_shared<Account>(); }

  struct Claim;
  // Holds room for one message: granted at once or later, given back when
  // dropped (or taken out of the queue when it was still waiting).
  class Ticket {
   public:
    Ticket(std::shared_ptr<BodyBudget> budget, std::shared_ptr<Claim> claim)
        : budget_(std::move(budget)), claim_(std::move(claim)) {}
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    bool granted() const;

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::shared_ptr<Claim> claim_;
  };

  // Asks for `bytes` for a message of `account`. When the ticket is not
  // granted at once, `on_grant` is called once it is, on the thread that
  // made room (it must only hand the news on, e.g. post a wake-up).
  std::unique_ptr<Ticket> request(const std::shared_ptr<Account>& account, size_t bytes,
                                  std::function<void()> on_grant);

  // What is held now, for tests and benchmarks.
  size_t held() const;
  bool large_place_taken() const;
  size_t connection_limit() const { return connection_limit_; }

 private:
  bool fits(const Claim& c) const;
  void grant(Claim& c);
  // Grants what now fits, in order; returns the wake-ups to run unlocked.
  std::vector<std::function<void()>> grant_waiting();
  void release(const std::shared_ptr<Claim>& c);

  const size_t server_limit_;
  const size_t connection_limit_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  bool large_taken_ = false;
  std::deque<std::shared_ptr<Claim>> small_waiting_, large_waiting_;
};

}  // namespace qf::rpc
