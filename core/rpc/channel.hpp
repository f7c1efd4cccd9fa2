#pragma once
// Internal to the client (client.cpp, channel_pool.cpp): what a channel and
// a call hold, and the process's kept connections to pinned peers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/rpc/client.hpp"
#include "core/rpc/http2_session.hpp"

namespace qf::rpc::detail {

struct ChannelState {
  explicit ChannelState(Strand s) : strand(std::move(s)) {}
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  Strand strand;
  std::shared_ptr<Connection> conn;
  std::string authority;
  // The answer time-out of calls whose client names none.
  std::chrono::milliseconds request_timeout{0};
  bool tls = false;
  // Over TLS: the id this node names itself by, sent with every call that
  // names none (a peer serves a call only for the id it names, pinned to
  // the certificate this connection presented).
  std::string own_node_id;

  ~ChannelState() {
    if (conn) asio::post(strand, [c = conn] { c->close("channel dropped"); });
  }
};

struct ClientCall {
  std::shared_ptr<ChannelState> channel;
  std::shared_ptr<Stream> stream;
  size_t max_message_size = kDefaultMaxDecodingSize;
  bool done = false;
  std::chrono::milliseconds request_timeout{0};
};

// A kept connection is closed once it has had no stream open for this long.
inline constexpr std::chrono::seconds kPooledChannelIdle{45};

// The kept channel to `address` whose peer proved `fingerprint`, opened on
// the same execution context with the same keep-alive, while it still takes
// streams; nothing otherwise.
std::optional<Channel> pooled_channel(const asio::any_io_executor& executor, const std::string& address,
                                      const std::string& fingerprint, std::chrono::milliseconds keepalive);
// Keeps `channel` for the next caller: pushes, rounds and pulls to one peer
// share one TLS connection rather than each paying a handshake. The
// channel's own strand holds it until it is idle for kPooledChannelIdle or
// closed; the pool itself only points to it.
void pool_channel(const asio::any_io_executor& executor, const std::string& address, const std::string& fingerprint,
                  std::chrono::milliseconds keepalive, const Channel& channel);

}  // namespace qf::rpc::detail
