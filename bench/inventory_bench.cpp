// What one inventory collection costs this host (wall and CPU time of the
// whole Collect, programs included), and how fast the parsers read their
// programs' output, beside the floor of starting any program.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cpu_time.h"
#include "inventory/collect.h"
#include "inventory/hardware_dmi.h"
#include "inventory/hardware_lsblk.h"
#include "platform/host/process.h"

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARVELO_SOURCE_DIR) + "/tests/inventory/fixtures/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Seven programs a run (dmidecode four times, lsblk, stat, who) when every
// step succeeds; a failed step stops the later ones.
void BM_CollectOnThisHost(benchmark::State& state) {
  const double before = bench::rusageCpuMs(RUSAGE_CHILDREN);
  for (auto _ : state) {
    inventory::Report r;
    benchmark::DoNotOptimize(inventory::Collect(r));
  }
  state.counters["programs_cpu_ms"] = benchmark::Counter(
      (bench::rusageCpuMs(RUSAGE_CHILDREN) - before), benchmark::Counter::kAvgIterations);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) (void)platform::runCombined("sh", {"-c", "true"});
  state.counters["floor_sh_true_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      5;
}
BENCHMARK(BM_CollectOnThisHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ParseDmiMemory(benchmark::State& state) {
  const std::string text = fixture("dmidecode_3.3_memory_server_16_slots.txt");
  for (auto _ : state) benchmark::DoNotOptimize(inventory::readMemoryDevices(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDmiMemory);

void BM_ParseLsblk(benchmark::State& state) {
  const std::string text = fixture("lsblk_2.37_workstation.json");
  for (auto _ : state) {
    auto decoded = inventory::decodeLsblk(text);
    if (decoded.ok()) benchmark::DoNotOptimize(inventory::disksFrom(*decoded));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLsblk);

}  // namespace

BENCHMARK_MAIN();
