// What one SNMP scrape of the system and ifTable subtrees costs against a
// local snmpd: packets per scrape, wall time, our CPU time and the agent's,
// for v2c with GETBULK, v1 with GETNEXT and v3 with SHA-256 and AES.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cpu_time.h"
#include "metrics/snmp.h"
#include "snmp_bench_setup.h"

namespace {

using namespace std::chrono_literals;

// snmpd on a fixed loopback port, config and state in a temp dir, for the
// life of the benchmark program.
class LocalSnmpd {
 public:
  LocalSnmpd() {
    char tmpl[] = "/tmp/snmp-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    port_ = 20000 + static_cast<int>(::getpid() % 20000);
    {
      std::ofstream conf(dir_ + "/snmpd.conf");
      conf << "agentAddress udp:127.0.0.1:" << port_ << "\n" << bench::kSnmpdAccess;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string conf = dir_ + "/snmpd.conf", state = "SNMP_PERSISTENT_DIR=" + dir_;
      char* envp[] = {const_cast<char*>(state.c_str()), nullptr};
      ::execle("/usr/sbin/snmpd", "snmpd", "-f", "-C", "-r", "-Ln", "-c", conf.c_str(),
               static_cast<char*>(nullptr), envp);
      ::_exit(127);
    }
    // Ready when it answers one GET.
    metrics::Module probe = bench::snmpBenchModule(2);
    probe.Walk.clear();
    probe.Get = {"1.3.6.1.2.1.1.1.0"};
    probe.WalkParams.Timeout = 100ms;
    // A port not yet bound is refused at once: the tries are spaced.
    for (int i = 0; i < 200; ++i) {
      if (metrics::ScrapeTarget({}, target(), probe).err.ok()) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~LocalSnmpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

LocalSnmpd& daemon() {
  static LocalSnmpd d;
  return d;
}

void BM_ScrapeSystemAndIfTable(benchmark::State& state) {
  LocalSnmpd& d = daemon();
  if (!d.ready()) {
    state.SkipWithError("snmpd did not start (scripts/bootstrap installs it)");
    return;
  }
  const metrics::Module m = bench::snmpBenchModule(static_cast<int>(state.range(0)));
  std::uint64_t packets = 0, bindings = 0;
  const double cpu0 = bench::rusageCpuMs(), agent0 = bench::processCpuMs(d.pid());
  for (auto _ : state) {
    const metrics::Scrape s = metrics::ScrapeTarget({}, d.target(), m);
    if (!s.err.ok()) {
      state.SkipWithError(s.err.error().message.c_str());
      return;
    }
    packets += s.results.packets;
    bindings += s.results.pdus.size();
  }
  const auto per = benchmark::Counter::kAvgIterations;
  state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), per);
  state.counters["bindings"] = benchmark::Counter(static_cast<double>(bindings), per);
  state.counters["our_cpu_ms"] = benchmark::Counter(bench::rusageCpuMs() - cpu0, per);
  state.counters["snmpd_cpu_ms"] = benchmark::Counter(bench::processCpuMs(d.pid()) - agent0, per);
}
BENCHMARK(BM_ScrapeSystemAndIfTable)
    ->ArgName("version")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
