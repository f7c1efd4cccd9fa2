// Whole clipboard round trips under Xvfb: read 10 MiB from the clipboard
// through xclip and write it back (own-copy record, xclip -i, primary for
// text). Needs Xvfb, xclip and /usr/bin/python3.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "desktop/clipboard/reader.hpp"
#include "desktop/clipboard/writer.hpp"
#include "tests/unit/clipboard/displays.hpp"
#include "tests/unit/clipboard/tool_helpers.hpp"

namespace {

using namespace qf::testing;

// Runs the same read-and-write-back loop for a text and an image payload, both of about ten MiB.
// Each run starts its own Session, whose display and directories last until round_trip returns,
// and puts the payload on the clipboard before timing starts. After that, each iteration reads
// what the previous write left there, so the data keeps circulating through the clipboard code.
constexpr size_t kSize = 10u << 20;

// An uncompressed PNG of random pixels just over 10 MiB.
std::string big_png() {
  // Level 0 makes zlib store the data without compressing it, so the size follows from the
  // dimensions: 1872 rows of 1 filter byte plus 1872 * 3 colour bytes are 10,515,024 bytes, just
  // above the 10,485,760 of kSize.
  const char* script =
      "import os, struct, sys, zlib\n"
      "w = h = 1872\n"
      "raw = b''.join(b'\\x00' + os.urandom(w * 3) for _ in range(h))\n"
      "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
      "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))"
      " + chunk(b'IDAT', zlib.compress(raw, 0)) + chunk(b'IEND', b''))\n";
  // A failed run gives an empty string, which round_trip reports as a missing payload.
  return tool({"/usr/bin/python3", "-c", script}).value_or("");
}

struct Session {
  TempDir tmp;
  Xvfb x;
  Session() {
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QUILLFERN_CONFIG_DIR", (tmp.path() / "config").c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (tmp.path() / "runtime").c_str(), 1);
  }
};

void round_trip(benchmark::State& state, const std::string& payload, const std::string& mime) {
  Session s;
  if (!s.x.ok() || payload.empty()) {
    state.SkipWithError("Xvfb or the payload is missing");
    return;
  }
  qf::write_system_clipboard("bench", payload, mime, {mime}, std::nullopt);
  for (auto _ : state) {
    auto c = qf::read_system_clipboard();
    // Only the size and type are compared, which keeps a comparison of all the bytes out of the
    // timing.
    if (!c || c->data.size() != payload.size() || c->mime != mime) {
      state.SkipWithError("clipboard read failed");
      return;
    }
    qf::write_system_clipboard("bench", c->data, c->mime, {c->mime}, std::nullopt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_Text10MiB(benchmark::State& state) {
  std::string text(kSize, 'a');
  // Line feeds at 0, 64, 128 and so on leave runs of 63 letters between them.
  for (size_t i = 0; i < text.size(); i += 64) text[i] = '\n';
  round_trip(state, text, "text/plain");
}

void BM_Png10MiB(benchmark::State& state) { round_trip(state, big_png(), "image/png"); }

// Real time is used because xclip works in other processes, whose CPU time this process's own
// clock would miss.
BENCHMARK(BM_Text10MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Png10MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
