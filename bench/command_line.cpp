// In-process cost of the command line: building the tree, and building plus
// parsing plus extracting a typical line (what every process pays at start).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli/command_line/command_line.hpp"
#include "cli/command_line/command_tree.hpp"

static void BM_BuildCommandTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qf::cli::cli_command());
}
BENCHMARK(BM_BuildCommandTree);

static void BM_ParseHistoryPin(benchmark::State& state) {
  const std::vector<std::string> argv = {"quillfern", "-m", "work", "history", "-j", "-l", "5", "pin", "3"};
  for (auto _ : state) benchmark::DoNotOptimize(qf::cli::parse_command_line(argv));
}
BENCHMARK(BM_ParseHistoryPin);

static void BM_ParseCopyHelp(benchmark::State& state) {
  const std::vector<std::string> argv = {"quillfern", "copy", "--help"};
  for (auto _ : state) benchmark::DoNotOptimize(qf::cli::parse_command_line(argv));
}
BENCHMARK(BM_ParseCopyHelp);
