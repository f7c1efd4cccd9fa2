#pragma once
// Whether a connection we accepted on loopback comes from a socket of this
// process's own user (another user's program must not pass for us).

#include <asio/ip/tcp.hpp>

namespace qf {

// `remote` is the caller's end, `local` ours. False off loopback.
bool is_own_user_on_loopback(const asio::ip::tcp::endpoint& remote, const asio::ip::tcp::endpoint& local);

}  // namespace qf
