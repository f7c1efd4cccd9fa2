// The strict reader on vault-index-shaped documents: the cost must grow
// linearly with the number of members of one object.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/base/json.hpp"

namespace {

std::string index_document(int clips) {
  std::string s = "{\"clips\": {";
  for (int i = 0; i < clips; ++i) {
    if (i) s += ',';
    s += fmt::format(R"("clip-{:06d}": {{"clip_id": "clip-{:06d}", "timestamp_ms": {}, "mime_types": ["text/plain"]}})",
                     i, i, 1700000000000LL + i);
  }
  s += "}, \"tombstones\": {}}";
  return s;
}

void BM_ParseIndex(benchmark::State& state) {
  const std::string doc = index_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = qf::json::parse_strict(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseIndex)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
