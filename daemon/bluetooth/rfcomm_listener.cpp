/*
 * Accepts RFCOMM connections in a blocking loop and hands each to a detached thread, which runs
 * one exchange and then delivers the clips it brought. Loop and threads share one counter, raised
 * before a thread starts and lowered when it is done, by which the loop turns away connections
 * over the cap. An accepted socket is closed by its thread or, when no thread took it, by the
 * loop.
 */
#include "daemon/bluetooth/rfcomm_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/base/process.hpp"
#include "core/config/preferences.hpp"
#include "daemon/bluetooth/receiver.hpp"
#include "daemon/bluetooth/rfcomm_stream.hpp"

namespace qf::bluetooth {

namespace {

std::atomic<size_t> g_active{0};

void register_serial_port_record() {
  ProcessSpec spec;
  spec.argv = {"sdptool", "add", "--channel=27", "SP"};
  spec.stdin_mode = StreamMode::kNull;
  spec.stdout_mode = StreamMode::kNull;
  spec.stderr_mode = StreamMode::kNull;
  (void)run_process(spec);
}

// Errors after which the socket no longer listens: the listener ends.
bool listener_gone(int e) { return e == EBADF || e == EINVAL || e == ENOTSOCK; }

}  // namespace

size_t rfcomm_connections_active() { return g_active.load(); }

void serve_rfcomm_connection(const std::filesystem::path& config_dir, int fd, const BluetoothSeams& seams) {
  if (!load_preferences_or_default(config_dir).enable_ble_transport) {
    ::close(fd);
    return;
  }
  ImportResult got = rfcomm_exchange(fd, config_dir, std::nullopt, RfcommRole::kResponder);
  ::close(fd);
  if (got.count == 0) return;
  // Delivery never runs on the daemon's runtime threads.
  // Work on the blocking pool is invisible to the io_context: the guard
  // keeps it running until delivery has ended.
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  // The completion handler runs after a failed delivery too, so the guard is released and run()
  // returns either way; the exception is dropped.
  asio::co_spawn(io, deliver_rfcomm_clips(std::move(got.clips), seams), [&guard](std::exception_ptr) { guard.reset(); });
  io.run();
}

void serve_rfcomm_channel(const std::filesystem::path& config_dir, const BluetoothSeams& seams) {
  register_serial_port_record();
  if (!seams.sockets.listen) return;
  auto listening = seams.sockets.listen();
  if (!listening) return;
  const int lfd = *listening;
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (listener_gone(errno)) break;
      // Other failures, such as running out of descriptors, can pass; the pause keeps the loop
      // from spinning meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    if (g_active.load() >= kMaxRfcommConnections) {
      ::close(fd);
      continue;
    }
    // Counted before the thread exists: a quick thread could otherwise lower the unsigned counter
    // from 0 and wrap it.
    ++g_active;
    try {
      // Captured by value, because the detached thread can outlive the references passed to this
      // function.
      std::thread([config_dir, fd, seams] {
        serve_rfcomm_connection(config_dir, fd, seams);
        --g_active;
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      --g_active;
    }
  }
  ::close(lfd);
}

}  // namespace qf::bluetooth
