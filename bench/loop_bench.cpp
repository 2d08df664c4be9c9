// What the running agent costs: the time from `tarvelo-agent standalone` to
// its event channel's "ready" (the 15 s announcer delay set to zero), and the
// CPU an idle agent uses with its routines running and nothing to do. Both
// against the local management API in this process, with the floor of
// starting any program (`sh -c true`) measured beside them.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "devserver/dev_server.h"
#include "devserver/event_channel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts "ready" announcements seen by the local API.
struct ReadyWatch {
  std::mutex mutex;
  std::condition_variable changed;
  int readies = 0;
  void line(const std::string& l) {
    if (l.find(";rmm;;ready;") == std::string::npos) return;
    std::lock_guard lock(mutex);
    ++readies;
    changed.notify_all();
  }
  bool waitFor(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return readies >= count; });
  }
};

struct Setup {
  ReadyWatch watch;
  std::unique_ptr<devserver::DevServer> server;
  std::unique_ptr<devserver::EventChannel> channel;
  fs::path dir;
  std::string exe;
  int refusingFd = -1;
  uint16_t refusing = 0;  // a port bound and never listening

  Setup() {
    devserver::Options options;
    options.token = "bench-token-0000";
    options.log = [this](const std::string& l) { watch.line(l); };
    server = std::make_unique<devserver::DevServer>(options);
    channel = std::make_unique<devserver::EventChannel>(*server);
    if (!server->start().ok()) std::abort();
    std::string tmpl = (fs::temp_directory_path() / "tarvelo-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    exe = (dir / "tarvelo-agent").string();
    fs::copy_file(TARVELO_AGENT_BIN, exe);
    refusingFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(refusingFd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(refusingFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    refusing = ntohs(a.sin_port);
    std::ofstream(dir / "config.yml") << "token: bench-token-0000\nurl:\n  api: " << server->url()
                                      << "\n  metrics: http://127.0.0.1:9\n";
  }
  ~Setup() {
    channel.reset();
    server.reset();
    fs::remove_all(dir);
    ::close(refusingFd);
  }
};

// The agent's environment: no wait before "ready", and its public-address
// lookup sent to a proxy that refuses, so the figures stay on this machine
// (the lookup's ten tries and their pauses are then part of the start).
std::vector<std::string> offline(const Setup& s) {
  return {"TARVELO_READY_DELAY=0s", "TARVELO_RESTART_JITTER=0s",
          "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(s.refusing), "https_proxy="};
}

pid_t spawnQuiet(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stopAndReap(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// CPU time (user + system) of a live process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

double floorMs() {
  const auto start = Clock::now();
  constexpr int kRuns = 5;
  for (int i = 0; i < kRuns; ++i) {
    int status = 0;
    ::waitpid(spawnQuiet({"sh", "-c", "true"}, {}), &status, 0);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRuns;
}

void BM_StandaloneToReady(benchmark::State& state) {
  Setup s;
  int readies = 0;
  for (auto _ : state) {
    const pid_t pid = spawnQuiet({s.exe, "standalone"}, offline(s));
    if (!s.watch.waitFor(++readies, std::chrono::seconds(30))) {
      state.SkipWithError("no \"ready\" within 30 s");
      stopAndReap(pid);
      break;
    }
    state.PauseTiming();
    stopAndReap(pid);
    state.ResumeTiming();
  }
  state.counters["floor_sh_true_ms"] = floorMs();
}
BENCHMARK(BM_StandaloneToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// One long run: the agent's CPU over TARVELO_IDLE_SECONDS (default 60) once
// its channel is up.
void BM_IdleCpu(benchmark::State& state) {
  const char* env = std::getenv("TARVELO_IDLE_SECONDS");
  const int seconds = env != nullptr ? std::atoi(env) : 60;
  Setup s;
  for (auto _ : state) {
    const pid_t pid = spawnQuiet({s.exe, "standalone"}, offline(s));
    if (!s.watch.waitFor(1, std::chrono::seconds(30))) {
      state.SkipWithError("no \"ready\" within 30 s");
      stopAndReap(pid);
      break;
    }
    const long before = cpuTicks(pid);
    ::sleep(static_cast<unsigned>(seconds));
    const long after = cpuTicks(pid);
    stopAndReap(pid);
    const double ms = static_cast<double>(after - before) * 1000.0 / ::sysconf(_SC_CLK_TCK);
    state.counters["cpu_ms_per_min"] = ms * 60.0 / seconds;
    state.counters["cpu_percent"] = ms / (seconds * 10.0);
  }
}
BENCHMARK(BM_IdleCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
