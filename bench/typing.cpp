// Typing 1,000 characters under a private Xvfb (displays 390-399; run under
// the shared test lock): through the X test extension (2 ms after each
// character) and through `xdotool type` (12 ms between keys). The
// characters-per-second counter is the figure to read.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/base/process.hpp"
#include "desktop/input/tools.hpp"
#include "desktop/input/xtest.hpp"

namespace {

using namespace std::chrono_literals;

struct Display {
  pid_t pid = 0;
  Display() {
    for (int n = 390; n <= 399 && pid == 0; ++n) {
      if (std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n))) continue;
      const std::string name = fmt::format(":{}", n);
      qf::ProcessSpec spec;
      // -noreset: a server that resets when its last client leaves drops a
      // client arriving in that round.
      spec.argv = {"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
      auto started = qf::spawn_detached(spec);
      if (!started) continue;
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n)) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      pid = *started;
      ::setenv("DISPLAY", name.c_str(), 1);
    }
  }
  ~Display() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

// Stopped when the program returns from main.
Display& display() {
  static Display d;
  return d;
}

// Letters, digits and punctuation of a US keymap, some with Shift.
std::string text_of(size_t n) {
  const std::string pool = "The quick brown fox jumps over the lazy dog, 1234567890! ";
  std::string out;
  while (out.size() < n) out += pool;
  out.resize(n);
  return out;
}

template <class F>
void typing(benchmark::State& state, F type) {
  display();
  const std::string text = text_of(1000);
  for (auto _ : state) {
    auto typed = type(text);
    if (!typed) state.SkipWithError(typed.error().message.c_str());
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(text.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_Type1000_XTest(benchmark::State& state) { typing(state, qf::input::type_text_xtest); }
BENCHMARK(BM_Type1000_XTest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Type1000_Xdotool(benchmark::State& state) { typing(state, qf::input::type_text_xdotool); }
BENCHMARK(BM_Type1000_Xdotool)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
