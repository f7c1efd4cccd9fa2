#include <map>
#include <mutex>
#include <tuple>

#include "core/rpc/channel.hpp"

namespace qf::rpc::detail {

namespace {

using Key = std::tuple<const asio::execution_context*, std::string, std::string, int64_t>;

struct Pool {
  std::mutex mu;
  std::map<Key, std::weak_ptr<ChannelState>> channels;
};

Pool& pool() {
  static Pool p;
  return p;
}

Key key_of(const asio::any_io_executor& executor, const std::string& address, const std::string& fingerprint,
           std::chrono::milliseconds keepalive) {
  return Key{&asio::query(executor, asio::execution::context), address, fingerprint, keepalive.count()};
}

// Holds the channel on its own strand until it has been idle long enough or
// its connection ended. Should the execution context go first, this frame
// goes with it, and the channel with the frame.
asio::awaitable<void> keep(std::shared_ptr<ChannelState> channel) {
  asio::steady_timer timer(channel->strand);
  for (;;) {
    const Connection& conn = *channel->conn;
    if (conn.closed() || !conn.accepting_streams()) co_return;
    const auto idle = conn.idle_since();
    const auto now = Clock::now();
    if (idle && now - *idle >= kPooledChannelIdle) co_return;
    timer.expires_after(idle ? kPooledChannelIdle - (now - *idle) : kPooledChannelIdle);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

std::optional<Channel> pooled_channel(const asio::any_io_executor& executor, const std::string& address,
                                      const std::string& fingerprint, std::chrono::milliseconds keepalive) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  auto it = p.channels.find(key_of(executor, address, fingerprint, keepalive));
  if (it == p.channels.end()) return std::nullopt;
  auto state = it->second.lock();
  // Read off the strand: a stale answer costs one failed call at worst,
  // which the callers treat as any lost connection.
  if (!state || state->conn->closed() || !state->conn->accepting_streams()) {
    p.channels.erase(it);
    return std::nullopt;
  }
  return Channel{std::move(state)};
}

void pool_channel(const asio::any_io_executor& executor, const std::string& address, const std::string& fingerprint,
                  std::chrono::milliseconds keepalive, const Channel& channel) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mu);
    for (auto it = p.channels.begin(); it != p.channels.end();)
      it = it->second.expired() ? p.channels.erase(it) : std::next(it);
    p.channels[key_of(executor, address, fingerprint, keepalive)] = channel.state;
  }
  asio::co_spawn(channel.state->strand, keep(channel.state), asio::detached);
}

}  // namespace qf::rpc::detail
