// Many pairing attempts at once, one outcome out: the first acceptance wins
// and cancels every attempt still running, so a second host that would also
// accept the PIN is never recorded.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>

#include "core/pairing/pairing.hpp"

namespace qf::pairing {

namespace {

struct Sweep {
  explicit Sweep(asio::any_io_executor ex) : strand(asio::make_strand(ex)), all_done(strand) {}
  // Attempts, their completions and the wait all run here, so the state
  // below needs no lock and the signals are emitted where their slots live.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer all_done;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  size_t finished = 0;
  PairingResult winner;
};

rt::Task<PairingResult> run_sweep(std::shared_ptr<Sweep> sweep, std::vector<std::string> addresses,
                                                 SweepAttempt attempt) {
  const size_t total = addresses.size();
  sweep->all_done.expires_at(asio::steady_timer::time_point::max());
  for (size_t i = 0; i < total; ++i) sweep->signals.push_back(std::make_unique<asio::cancellation_signal>());
  for (size_t i = 0; i < total; ++i) {
    auto on_done = [sweep, i, total](std::exception_ptr, PairingResult got) {
      ++sweep->finished;
      if (!sweep->winner.outcome && !sweep->winner.own_id_host && got.own_id_host)
        sweep->winner.own_id_host = std::move(got.own_id_host);
      if (!sweep->winner.outcome && !sweep->winner.refusal && got.refusal)
        sweep->winner.refusal = std::move(got.refusal);
      if (got.outcome && !sweep->winner.outcome) {
        sweep->winner = std::move(got);
        for (size_t j = 0; j < sweep->signals.size(); ++j)
          if (j != i) sweep->signals[j]->emit(asio::cancellation_type::terminal);
      }
      if (sweep->finished == total) sweep->all_done.cancel();
    };
    asio::co_spawn(sweep->strand, attempt(addresses[i]),
                   asio::bind_cancellation_slot(sweep->signals[i]->slot(), std::move(on_done)));
  }
  if (sweep->finished < total) {
    auto [ec] = co_await sweep->all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return std::move(sweep->winner);
}

}  // namespace

rt::Task<PairingResult> first_acceptance(std::vector<std::string> addresses, SweepAttempt attempt) {
  if (addresses.empty()) co_return PairingResult{};
  auto ex = co_await asio::this_coro::executor;
  auto sweep = std::make_shared<Sweep>(ex);
  co_return co_await asio::co_spawn(sweep->strand, run_sweep(sweep, std::move(addresses), std::move(attempt)),
                                    asio::use_awaitable);
}

}  // namespace qf::pairing
