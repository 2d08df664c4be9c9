// Whole-process cost of the agent's start-up: `tarvelo-agent version` run
// from a directory holding a copy of the executable and a config.yml.
// Reports wall time per run and the child's peak resident memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Install {
  fs::path dir;
  std::string exe;
  Install() {
    std::string tmpl = (fs::temp_directory_path() / "tarvelo-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    exe = (dir / "tarvelo-agent").string();
    fs::copy_file(TARVELO_AGENT_BIN, exe);
    std::ofstream(dir / "config.yml") << "token: bench-token-0000\n";
  }
  ~Install() { fs::remove_all(dir); }
};

// Runs the agent once; returns its peak RSS in KiB.
long runVersion(const Install& in) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(in.exe.c_str()), const_cast<char*>("version"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, in.exe.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return usage.ru_maxrss;
}

void BM_VersionCommand(benchmark::State& state) {
  Install in;
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, runVersion(in));
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["binary_KiB"] = static_cast<double>(fs::file_size(in.exe)) / 1024.0;
}
BENCHMARK(BM_VersionCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
