// match_hook_rules with 1,000 rules on a 1 MiB clip text: the cost of the
// rules file on the intake of every clip. Three shapes: prefix rules that
// miss (the usual case), prefix rules that all match with strip (each match
// copies the text's tail) and case-insensitive pattern rules (the text is
// folded once).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/hooks/matching.hpp"

namespace {

enum Shape { kPrefixMiss = 0, kPrefixMatchAll = 1, kPatternMiss = 2 };

std::vector<qf::HookRule> rules(Shape shape) {
  std::vector<qf::HookRule> out;
  for (int i = 0; i < 1000; ++i) {
    qf::HookRule r;
    r.id = fmt::format("rule-{}", i);
    r.action = qf::HookExecAction{"true"};
    if (shape == kPrefixMiss) r.match_prefix = fmt::format("[tag-{}]", i);
    if (shape == kPrefixMatchAll) r.match_prefix = "[AGY]";
    if (shape == kPatternMiss) r.match_regex = fmt::format("needle-{}", i);
    out.push_back(std::move(r));
  }
  return out;
}

void BM_MatchHookRules(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto list = rules(shape);
  std::string text = "  [agy] ";
  while (text.size() < (1u << 20)) text += "lorem ipsum dolor sit amet ";
  text.resize(1u << 20);
  size_t matches = 0;
  for (auto _ : state) {
    auto eval = qf::match_hook_rules(list, "default", "local", "text/plain", text);
    matches = eval.matches.size();
    benchmark::DoNotOptimize(eval);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetLabel(shape == kPrefixMiss ? "prefixes, none match" : shape == kPrefixMatchAll ? "prefixes, all match"
                                                                                          : "patterns, none match");
}
BENCHMARK(BM_MatchHookRules)->Arg(kPrefixMiss)->Arg(kPrefixMatchAll)->Arg(kPatternMiss)->Unit(benchmark::kMillisecond);

}  // namespace
