/*
 * Rations room for request messages: a claim is queued, granted once it fits, and given back when
 * its Ticket goes, which may let waiting claims in. Requests and releases both run grant_waiting
 * under mu_ and call the collected wake-ups after the lock is dropped, since a wake-up may come
 * back to this object and the mutex is not recursive. The budget has to be owned by a shared_ptr,
 * because request calls shared_from_this.
 */
#include "core/rpc/body_budget.hpp"

#include <algorithm>

namespace qf::rpc {

struct BodyBudget::Claim {
  std::shared_ptr<Account> account;
  size_t bytes = 0;
  bool large = false;
  bool granted = false;
  std::function<void()> on_grant;
};

BodyBudget::Ticket::~Ticket() {
  if (budget_) budget_->release(claim_);
}

bool BodyBudget::Ticket::granted() const {
  std::lock_guard lock(budget_->mu_);
  return claim_->granted;
}

// A small claim must fit both limits; a large one is not counted in used_ and needs just the free
// large place.
bool BodyBudget::fits(const Claim& c) const {
  if (c.large) return !large_taken_;
  return used_ + c.bytes <= server_limit_ && c.account->used + c.bytes <= connection_limit_;
}

void BodyBudget::grant(Claim& c) {
  c.granted = true;
  if (c.large) {
    large_taken_ = true;
  } else {
    used_ += c.bytes;
    c.account->used += c.bytes;
  }
}

std::vector<std::function<void()>> BodyBudget::grant_waiting() {
  std::vector<std::function<void()>> wakes;
  auto take = [&](std::deque<std::shared_ptr<Claim>>::iterator& it, std::deque<std::shared_ptr<Claim>>& q) {
    grant(**it);
    if ((*it)->on_grant) wakes.push_back(std::move((*it)->on_grant));
    it = q.erase(it);
  };
  // A grant takes the large place and fits turns false, so at most one large claim gets in per
  // pass.
  for (auto it = large_waiting_.begin(); it != large_waiting_.end() && fits(**it);) take(it, large_waiting_);
  for (auto it = small_waiting_.begin(); it != small_waiting_.end();) {
    if (fits(**it)) {
      take(it, small_waiting_);
      continue;
    }
    // Waiting for the server's room: nobody behind it goes first, or a
    // stream of small calls would keep a larger one out for good. Waiting
    // only for its own connection's room holds up no other connection.
    if (used_ + (*it)->bytes > server_limit_) break;
    ++it;
  }
  return wakes;
}

std::unique_ptr<BodyBudget::Ticket> BodyBudget::request(const std::shared_ptr<Account>& account, size_t bytes,
                                                        std::function<void()> on_grant) {
  auto c = std::make_shared<Claim>();
  c->account = account;
  c->bytes = bytes;
  // With the default limits, 16 MiB exactly is still small and one byte more is large.
  c->large = bytes > connection_limit_;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    auto& queue = c->large ? large_waiting_ : small_waiting_;
    queue.push_back(c);
    // Behind the others that wait: granted now only when nobody ahead waits
    // for the same room.
    wakes = grant_waiting();
    // Stored after the pass, so a claim granted at once runs no callback; the caller learns of it
    // from granted().
    if (!c->granted) c->on_grant = std::move(on_grant);
  }
  for (auto& wake : wakes) wake();
  return std::make_unique<Ticket>(shared_from_this(), std::move(c));
}

void BodyBudget::release(const std::shared_ptr<Claim>& c) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    if (c->granted) {
      if (c->large) {
        large_taken_ = false;
      } else {
        // Clamped so that the unsigned totals cannot wrap below zero.
        used_ -= std::min(used_, c->bytes);
        c->account->used -= std::min(c->account->used, c->bytes);
      }
    } else {
      auto& queue = c->large ? large_waiting_ : small_waiting_;
      queue.erase(std::remove(queue.begin(), queue.end(), c), queue.end());
    }
    c->granted = false;
    wakes = grant_waiting();
  }
  for (auto& wake : wakes) wake();
}

size_t BodyBudget::held() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool BodyBudget::large_place_taken() const {
  std::lock_guard lock(mu_);
  return large_taken_;
}

}  // namespace qf::rpc
