// The peer HTTP/1.1 client reading a large answer from a loopback peer over
// TLS, as it reads every peer (a thread here that writes it as it goes,
// presenting a node certificate the request pins): 250 MiB with a
// Content-Length, and 250 MiB chunked (no length known ahead), under the
// 256 MiB cap. Counters: the body's size, and how far this process's RSS peak
// (VmHWM, reset through /proc/self/clear_refs before each read) rose above
// what it was before the read, in MiB.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/peer_http/peer_http.hpp"
#include "core/peer_tls/identity.hpp"
#include "core/peer_tls/stream.hpp"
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

// The serving node's contexts, made once in `dir`.
std::shared_ptr<const qf::tls::TlsContexts> serving_node(const std::filesystem::path& dir, std::string& fingerprint) {
  auto credentials = qf::tls::load_or_create_tls_credentials(dir / "certs", "bench-peer");
  if (!credentials) return nullptr;
  fingerprint = credentials->fingerprint;
  auto contexts = qf::tls::TlsContexts::make(*credentials);
  return contexts ? std::move(contexts).value() : nullptr;
}

// Serves one GET with `size` bytes of body, chunked or with its length,
// from a 64 KiB piece written again and again.
struct OneAnswer {
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  uint16_t port = acceptor.local_endpoint().port();
  std::thread thread;

  static asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, const qf::tls::TlsContexts& contexts,
                                     size_t size, bool chunked) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto made = qf::tls::PeerStream::server(std::move(socket), contexts);
    if (!made) co_return;
    qf::tls::PeerStream s = std::move(made).value();
    if (co_await s.handshake(std::chrono::seconds(10))) co_return;
    char req[4096];
    (void)co_await s.read_some(asio::buffer(req));
    std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (co_await s.write_all(asio::buffer(head))) co_return;
    std::string piece(65536, 'q');
    for (size_t sent = 0; sent < size;) {
      size_t n = std::min(piece.size(), size - sent);
      std::string out;
      if (chunked) {
        char line[32];
        int l = std::snprintf(line, sizeof line, "%zx\r\n", n);
        out.append(line, static_cast<size_t>(l));
      }
      out.append(piece.data(), n);
      if (chunked) out += "\r\n";
      if (co_await s.write_all(asio::buffer(out))) co_return;
      sent += n;
    }
    if (chunked && co_await s.write_all(asio::buffer("0\r\n\r\n", 5))) co_return;
    co_await s.shutdown_send(std::chrono::seconds(2));
    s.close();
  }

  OneAnswer(const qf::tls::TlsContexts& contexts, size_t size, bool chunked) {
    asio::co_spawn(io, serve(acceptor, contexts, size, chunked), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~OneAnswer() { thread.join(); }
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
  std::string fingerprint;
  auto contexts = serving_node(std::filesystem::path(std::getenv("QUILLFERN_CONFIG_DIR")) / "peer", fingerprint);
  if (!rt || !contexts) {
    state.SkipWithError(rt ? "no node certificate" : "no runtime");
    return;
  }
  const qf::tls::PeerPin pin{"bench-peer", fingerprint};
  double rise = 0;
  size_t got = 0;
  for (auto _ : state) {
    OneAnswer peer(*contexts, size, chunked);
    malloc_trim(0);
    const double before = status_mib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    auto body = (*rt)->block_on(qf::peer_http_request("127.0.0.1", peer.port, pin, "/api/blob/x", 60000));
    rise = status_mib("VmHWM:") - before;
    got = body ? body->size() : 0;
  }
  state.counters["body_MiB"] = static_cast<double>(got) / (1 << 20);
  state.counters["peak_rise_MiB"] = rise;
}
BENCHMARK(BM_PeerHttpLargeAnswer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
