// What one metrics run costs the host, as the service runs it: once a
// period, caches cold in between. Each run is the whole routine
// (ExecutionMetrics: the host's collection, the line protocol, gzip and
// the POST) against an in-process loopback server answering 204. Beside it,
// in the same run of this program, the floor: physlimit, the same
// collection and encoding done by the shortest C program, started the same
// way (see ../shared/perf/README.md).
//
//   metrics_bench [--runs=20] [--period-ms=1000] [--physlimit=PATH]
//
// Prints the CPU microseconds per run (user + system, getrusage) of both,
// their ratio, and this process's RSS. The loopback server's own CPU time
// is measured on its thread and taken out of the agent's figure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "metrics/collect.h"

#ifndef TARVELO_PHYSLIMIT_BIN
#define TARVELO_PHYSLIMIT_BIN ""
#endif

namespace {

using Clock = std::chrono::steady_clock;

double cpuMicros(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Reads HTTP/1.1 requests with a chunked or sized body and answers each
// 204. Enough for the writer; nothing else talks to it.
class LoopbackSink {
 public:
  LoopbackSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("loopback server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackSink() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int answered() const { return answered_.load(); }
  double cpuMicros() const { return cpu_.load(); }

 private:
  // Keeps the connection, as InfluxDB does, until the writer closes it or
  // makes another.
  void serve() {
    int fd = -1;
    while (!stopping_) {
      if (fd < 0) {
        fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
      }
      pollfd ready[2] = {{fd, POLLIN, 0}, {listener_, POLLIN, 0}};
      if (::poll(ready, 2, 100) <= 0) continue;
      if (ready[1].revents != 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      // Only the handling of requests counts as the server's, not its
      // waiting in poll between them.
      const double before = ::cpuMicros(RUSAGE_THREAD);
      if (readRequest(fd)) {
        static constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\n\r\n";
        (void)!::write(fd, kAnswer, sizeof kAnswer - 1);
        ++answered_;
      } else {
        ::close(fd);
        fd = -1;
      }
      cpu_ = cpu_ + (::cpuMicros(RUSAGE_THREAD) - before);
    }
    if (fd >= 0) ::close(fd);
  }

  // Whether a whole request arrived.
  static bool readRequest(int fd) {
    std::string in;
    std::size_t at = 0;
    auto need = [&](std::size_t n) {
      char buf[16384];
      while (in.size() < at + n) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) return false;
        in.append(buf, static_cast<std::size_t>(got));
      }
      return true;
    };
    auto line = [&](std::string& out) {
      for (;;) {
        const auto end = in.find("\r\n", at);
        if (end != std::string::npos) {
          out = in.substr(at, end - at);
          at = end + 2;
          return true;
        }
        if (!need(in.size() - at + 1)) return false;
      }
    };
    std::string l;
    bool chunked = false;
    std::size_t length = 0;
    if (!line(l)) return false;
    while (line(l) && !l.empty()) {
      std::string lower = l;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos)
        chunked = true;
      if (lower.starts_with("content-length:")) length = std::stoul(l.substr(15));
    }
    if (!chunked) return need(length);
    for (;;) {
      if (!line(l)) return false;
      const std::size_t size = std::stoul(l, nullptr, 16);
      if (size == 0) return line(l);  // no trailers from our writer
      if (!need(size + 2)) return false;
      at += size + 2;
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).starts_with(prefix)) return argv[i] + prefix.size();
  return fallback;
}

// Runs the floor on its own, cold the same way, and returns its figures line.
std::string runFloor(const std::string& program, int runs, int periodMs) {
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return {};
  const std::string cmd = "'" + program + "' " + std::to_string(runs) + " 6 " +
                          std::to_string(periodMs * 1000) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

double field(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::stoi(flag(argc, argv, "runs", "20"));
  const int periodMs = std::stoi(flag(argc, argv, "period-ms", "1000"));
  const std::string physlimit = flag(argc, argv, "physlimit", TARVELO_PHYSLIMIT_BIN);

  LoopbackSink sink;
  auto cfg = std::make_shared<config::Config>();
  cfg->Token = "bench-token";
  cfg->Metrics = true;
  cfg->URL.Metrics = sink.url();
  agent::setAppConfig(cfg);
  // The production collector, timed on its own so the figure splits into
  // collection and the write (line protocol, gzip, HTTP).
  double collectCpu = 0, collectWall = 0;
  agent::MetricsSettings settings;
  settings.collect = [&] {
    const double c0 = cpuMicros(RUSAGE_SELF);
    const auto w0 = Clock::now();
    auto got = metrics::Get();
    collectCpu = cpuMicros(RUSAGE_SELF) - c0;
    collectWall = std::chrono::duration<double, std::micro>(Clock::now() - w0).count();
    return got;
  };

  // The floor runs beside the agent, in step with it but half a period
  // apart, so both see the same machine without waking together.
  std::string floorText;
  std::thread floorRun([&] { floorText = runFloor(physlimit, runs, periodMs); });

  // The first run starts the collector's threads; a service pays that once.
  const double warmStart = cpuMicros(RUSAGE_SELF);
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings);
  const double firstRun = cpuMicros(RUSAGE_SELF) - warmStart;

  std::vector<double> cpu, wall, collectCpus, collectWalls;
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(periodMs) * i +
                                  std::chrono::milliseconds(periodMs / 2));
    const double server0 = sink.cpuMicros();
    const double c0 = cpuMicros(RUSAGE_SELF);
    const auto w0 = Clock::now();
    agent::ExecutionMetrics(std::chrono::system_clock::now(), settings);
    const auto w1 = Clock::now();
    const double c1 = cpuMicros(RUSAGE_SELF);
    // The server answers before it records its time; wait for that.
    const int want = i + 2;
    while (sink.answered() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cpu.push_back((c1 - c0) - (sink.cpuMicros() - server0));
    wall.push_back(std::chrono::duration<double, std::micro>(w1 - w0).count());
    collectCpus.push_back(collectCpu);
    collectWalls.push_back(collectWall);
  }
  floorRun.join();

  const bool failed = agent::ServiceErrorEncounter.isRaised() || sink.answered() != runs + 1;
  const double agentCpu = median(cpu);
  std::printf("metrics run (ExecutionMetrics, cold, one every %d ms, %d runs%s)\n", periodMs, runs,
              failed ? ", SOME WRITES FAILED" : "");
  std::printf(
      "  agent cpu_us_per_run median=%.0f min=%.0f max=%.0f  wall_us median=%.0f"
      "  first run cpu_us=%.0f\n",
      agentCpu, *std::min_element(cpu.begin(), cpu.end()),
      *std::max_element(cpu.begin(), cpu.end()), median(wall), firstRun);
  std::printf("  of which collection (metrics::Get) cpu_us median=%.0f wall_us median=%.0f\n",
              median(collectCpus), median(collectWalls));
  std::printf("  agent rss_kb now=%ld peak=%ld\n", statusKb("VmRSS:"), statusKb("VmHWM:"));
  if (floorText.empty()) {
    std::printf("  floor: physlimit not available (%s)\n",
                physlimit.empty() ? "not built" : physlimit.c_str());
    return failed ? 1 : 0;
  }
  const double floorCpu = field(floorText, "cpu_us_per_iter");
  std::printf("  floor (physlimit %d 6 %d) cpu_us_per_run=%.0f rss_kb=%.0f\n", runs,
              periodMs * 1000, floorCpu, field(floorText, "maxrss_kb"));
  std::printf("  ratio agent/floor=%.2f\n", floorCpu > 0 ? agentCpu / floorCpu : 0.0);
  return failed ? 1 : 0;
}
