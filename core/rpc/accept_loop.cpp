#include "core/rpc/accept_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qf::rpc {

asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor,
                                         std::function<void(asio::ip::tcp::socket)> on_connection) {
  const auto ex = acceptor.get_executor();
  asio::steady_timer pause(ex);
  std::error_code ep_ec;
  const auto protocol = acceptor.local_endpoint(ep_ec).protocol();
  // accept4 below must never block the thread.
  acceptor.non_blocking(true, ep_ec);
  while (acceptor.is_open()) {
    // accept4 rather than the library's accept: the connection must be
    // close-on-exec from the start, not after a window in which a child
    // started by another thread could inherit it.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      std::error_code ec;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        co_await acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      } else if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } else if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
        co_return;  // the listener is gone
      }
      continue;
    }
    asio::ip::tcp::socket socket(ex);
    std::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    on_connection(std::move(socket));
  }
}

}  // namespace qf::rpc
