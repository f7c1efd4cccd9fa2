// Costs of the Bluetooth clip frame: writing and reading the envelope JSON
// of 1 and 8 MiB payloads (time, and the peak RSS of a child process doing
// one of them; the child starts at the bench's own RSS), the whole frame
// sealed and opened, the join of a 512-chunk relay set, and one RFCOMM batch
// through the stream reader. Compare with
// bench_vault's BM_SealOpen of the same sizes.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/base/random.hpp"
#include "core/vault/seal.hpp"
#include "daemon/bluetooth/envelope.hpp"
#include "daemon/bluetooth/relay_chunks.hpp"
#include "daemon/bluetooth/rfcomm_stream.hpp"

namespace {

using namespace qf::bluetooth;
using qf::vault::SecureBytes;

BleClipEnvelope sample(size_t bytes) {
  BleClipEnvelope e{"0b9c6f6e-6a43-4b59-a1c6-0d2f7c3f4e11", "host-user-word", "image/png", 1700000000000, false, {}};
  e.payload.resize(bytes);
  qf::random_bytes(e.payload.data(), bytes);  // every width of number, as in real images
  return e;
}

// Peak RSS (KiB) of a child that runs `op` once.
template <class F>
long child_peak_kib(F op) {
  pid_t pid = ::fork();
  if (pid == 0) {
    op();
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

long self_peak_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_EnvelopeEncode(benchmark::State& state) {
  const BleClipEnvelope e = sample(static_cast<size_t>(state.range(0)));
  size_t json_bytes = 0;
  for (auto _ : state) {
    SecureBytes json = serialize_ble_clip_envelope(e);
    json_bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  const long before = self_peak_kib();
  state.counters["json_MiB"] = static_cast<double>(json_bytes) / (1 << 20);
  state.counters["child_peak_rss_MiB"] =
      child_peak_kib([&] { benchmark::DoNotOptimize(serialize_ble_clip_envelope(e)); }) / 1024.0;
  state.counters["parent_peak_rss_MiB"] = before / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.payload.size()));
}
BENCHMARK(BM_EnvelopeEncode)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_EnvelopeDecode(benchmark::State& state) {
  const SecureBytes json = serialize_ble_clip_envelope(sample(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto env = parse_ble_clip_envelope(qf::vault::as_view(json));
    if (!env) state.SkipWithError(env.error().message.c_str());
    benchmark::DoNotOptimize(env);
  }
  state.counters["child_peak_rss_MiB"] =
      child_peak_kib([&] { benchmark::DoNotOptimize(parse_ble_clip_envelope(qf::vault::as_view(json))); }) / 1024.0;
  state.counters["parent_peak_rss_MiB"] = self_peak_kib() / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_EnvelopeDecode)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// Envelope written, sealed, opened and read: a frame's whole way minus the
// vault files.
void BM_FrameSealOpen(benchmark::State& state) {
  const BleClipEnvelope e = sample(static_cast<size_t>(state.range(0)));
  qf::vault::Key32 key;
  qf::random_bytes(key.data(), 32);
  const std::string nonce = qf::vault::generate_aead_nonce();
  for (auto _ : state) {
    SecureBytes json = serialize_ble_clip_envelope(e);
    auto sealed = qf::vault::encrypt_chacha20_poly1305(key, qf::vault::as_view(json), nonce);
    auto opened = qf::vault::decrypt_chacha20_poly1305(key, *sealed, nonce);
    auto env = parse_ble_clip_envelope(qf::vault::as_view(*opened));
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_FrameSealOpen)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// 512 chunks of the largest datagram body, added out of order and joined.
void BM_Reassemble512(benchmark::State& state) {
  const std::string data(kRelayReceiveBytes - 8, 'c');
  std::vector<std::string> chunks;
  for (uint16_t i = 0; i < kMaxRelayChunks; ++i) {
    const uint16_t index = static_cast<uint16_t>(kMaxRelayChunks - 1 - i);
    chunks.push_back(std::string{static_cast<char>(index >> 8), static_cast<char>(index & 0xff), 2, 0} + data);
  }
  for (auto _ : state) {
    ChunkSets sets;
    std::optional<qf::Result<std::string>> joined;
    for (const auto& c : chunks) joined = sets.add("peer|1", c, 0);
    if (!joined || !joined->ok()) state.SkipWithError("no join");
    benchmark::DoNotOptimize(joined);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMaxRelayChunks * data.size()));
}
BENCHMARK(BM_Reassemble512)->Unit(benchmark::kMillisecond);

// One RFCOMM batch through a socketpair: `count` frames of `size` bytes
// written by one thread and read by the stream reader (15 frames of 1 MiB;
// 7 of the longest frame, which stays under the 64 MiB stream cap).
void BM_RfcommStream(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t count = static_cast<size_t>(state.range(1));
  const std::vector<std::string> frames(count, std::string(size, 'f'));
  for (auto _ : state) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) state.SkipWithError("socketpair");
    std::thread writer([&] { (void)write_length_prefixed_frames(sp[0], frames); });
    auto got = read_length_prefixed_frames(sp[1]);
    writer.join();
    ::close(sp[0]);
    ::close(sp[1]);
    if (got.size() != count) state.SkipWithError("short read");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * count));
}
BENCHMARK(BM_RfcommStream)->Args({1 << 20, 15})->Args({kMaxFrameBytes, 7})->Unit(benchmark::kMillisecond);

}  // namespace
