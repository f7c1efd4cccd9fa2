// The peer HTTP/1.1 client reading a large answer from a loopback peer
// (a thread here that writes it as it goes): 250 MiB with a Content-Length,
// and 250 MiB chunked (no length known ahead), under the 256 MiB cap.
// Counters: the body's size, and how far this process's RSS peak (VmHWM,
// reset through /proc/self/clear_refs before each read) rose above what it
// was before the read, in MiB.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/peer_http/peer_http.hpp"
#include "core/runtime/runtime.hpp"

namespace {

double status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string k; f >> k;) {
    if (k == key) {
      double kib = 0;
      f >> kib;
      return kib / 1024;
    }
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Serves one GET with `size` bytes of body, chunked or with its length,
// from a 64 KiB piece written again and again.
struct OneAnswer {
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;
  OneAnswer(size_t size, bool chunked) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, size, chunked] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char req[4096];
      (void)::recv(fd, req, sizeof req, 0);
      std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      write_all(fd, head.data(), head.size());
      std::string piece(65536, 'q');
      for (size_t sent = 0; sent < size;) {
        size_t n = std::min(piece.size(), size - sent);
        if (chunked) {
          char line[32];
          int l = std::snprintf(line, sizeof line, "%zx\r\n", n);
          write_all(fd, line, static_cast<size_t>(l));
        }
        write_all(fd, piece.data(), n);
        if (chunked) write_all(fd, "\r\n", 2);
        sent += n;
      }
      if (chunked) write_all(fd, "0\r\n\r\n", 5);
      ::close(fd);
    });
  }
  ~OneAnswer() {
    thread.join();
    ::close(listener);
  }
};

void BM_PeerHttpLargeAnswer(benchmark::State& state) {
  const bool chunked = state.range(0) != 0;
  const size_t size = 250u << 20;
  // The allocator as the program sets it up, and settings of our own (the
  // request reads the node id from them).
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  if (!std::getenv("QUILLFERN_CONFIG_DIR")) {
    static char dir[] = "/tmp/qf-bench-peer-http-XXXXXX";
    if (::mkdtemp(dir)) ::setenv("QUILLFERN_CONFIG_DIR", dir, 1);
  }
  auto rt = qf::rt::Runtime::build();
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  double rise = 0;
  size_t got = 0;
  for (auto _ : state) {
    OneAnswer peer(size, chunked);
    malloc_trim(0);
    const double before = status_mib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    auto body = (*rt)->block_on(qf::peer_http_request("127.0.0.1", peer.port, "/api/blob/x", 60000));
    rise = status_mib("VmHWM:") - before;
    got = body ? body->size() : 0;
  }
  state.counters["body_MiB"] = static_cast<double>(got) / (1 << 20);
  state.counters["peak_rise_MiB"] = rise;
}
BENCHMARK(BM_PeerHttpLargeAnswer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
