// A rack of SNMP targets, scraped by the agent and by Debian's
// prometheus-snmp-exporter, in one run: one snmpd on loopback listening on
// 50 UDP ports, each port one target, the system group and the interface
// table walked, with v2c and with v3 (SHA-256/AES). The agent scrapes the
// 50 as its metrics run does (scrapeTargets, 16 at once); the exporter
// scrapes each on an HTTP request to it, a loop of such requests 16 at a
// time. Printed per version: CPU per target and wall time for the round,
// each beside the exporter's, with the ratio; and the slowest target
// scraped alone and the 50 scraped one after the other, which the round's
// wall time is read against. On loopback the round is bound by CPU (the one
// snmpd's above all), not by waiting: the second ratio shows what running
// side by side saves, and snmpd's own CPU time per round, beside the round,
// shows how much of it snmpd's single thread took.
//
// Then the same through a relay in a process of its own that holds each
// reply for 5 to 20 ms (the target's place in the list sets it), as the
// devices of a rack answer: a round bound by waiting. With at most 16 at
// once, 50 targets take at least ceil(50/16) turns, so each round is also
// read against that floor: ceil(50/16) x the slowest target alone. The load
// average is printed before and after: other work on the machine shows in
// every wall time.
//
//   build/bench/bench/snmp_rack_bench [rounds]     (default 20)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "metrics/snmp.h"
#include "metrics/snmp_run.h"
#include "snmp_bench_setup.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTargets = 50;
// Each target is scraped alone this many times and its fastest kept: a
// first contact (a key derived, a page of code read in) or another
// program's moment on the CPU is no part of what the target costs a round.
constexpr int kAloneTries = 2;
constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr const char* kExporter = "/usr/bin/prometheus-snmp-exporter";

uint16_t freePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A UDP socket bound to 127.0.0.1:port (0: any free one); -1 on failure.
int boundUdp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The relay's loop, in a process of its own: a request on listening socket
// i goes to snmpd's port i at once, from a socket of its own per client
// address; the reply is held for delays[i] and sent back from socket i.
// Never returns.
[[noreturn]] void relay(const std::vector<int>& listening, const std::vector<uint16_t>& upstream,
                        const std::vector<std::chrono::milliseconds>& delays) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  constexpr uint64_t kUp = uint64_t{1} << 32;
  for (size_t i = 0; i < listening.size(); ++i) {
    epoll_event e{EPOLLIN, {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listening[i], &e);
  }
  struct Up {
    size_t target;
    sockaddr_in client;
    Clock::time_point used;
  };
  std::map<int, Up> ups;                                  // by upstream socket
  std::map<std::pair<size_t, uint64_t>, int> upOfClient;  // (target, client) -> socket
  struct Held {
    Clock::time_point due;
    size_t target;
    sockaddr_in client;
    std::string bytes;
    bool operator>(const Held& o) const { return due > o.due; }
  };
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  auto clientKey = [](const sockaddr_in& a) {
    return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
  };
  Clock::time_point lastSweep = Clock::now();
  char buf[65536];
  for (;;) {
    int wait = 1000;
    if (!held.empty())
      wait = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(held.top().due - Clock::now()).count()));
    epoll_event ev[64];
    const int n = ::epoll_wait(ep, ev, 64, wait);
    const Clock::time_point now = Clock::now();
    for (int k = 0; k < n; ++k) {
      const uint64_t tag = ev[k].data.u64;
      if ((tag & kUp) == 0) {
        const size_t i = tag;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t got;
        while ((got = ::recvfrom(listening[i], buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
          int& up = upOfClient[{i, clientKey(from)}];
          if (up == 0) {
            up = boundUdp(0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(upstream[i]);
            ::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to);
            epoll_event e{EPOLLIN, {.u64 = kUp | static_cast<uint32_t>(up)}};
            ::epoll_ctl(ep, EPOLL_CTL_ADD, up, &e);
            ups[up] = {i, from, now};
          }
          ups[up].used = now;
          (void)::send(up, buf, static_cast<size_t>(got), 0);
          len = sizeof from;
        }
      } else {
        const int up = static_cast<int>(tag & 0xffffffffu);
        const auto it = ups.find(up);
        for (ssize_t got; (got = ::recv(up, buf, sizeof buf, 0)) > 0;) {
          if (it == ups.end()) continue;
          held.push({now + delays[it->second.target], it->second.target, it->second.client,
                     std::string(buf, static_cast<size_t>(got))});
        }
      }
    }
    while (!held.empty() && held.top().due <= Clock::now()) {
      const Held& h = held.top();
      (void)::sendto(listening[h.target], h.bytes.data(), h.bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&h.client), sizeof h.client);
      held.pop();
    }
    // Every scrape comes from a socket of its own: forget the idle ones.
    if (now - lastSweep > 1s) {
      lastSweep = now;
      for (auto it = ups.begin(); it != ups.end();) {
        if (now - it->second.used < 5s) {
          ++it;
          continue;
        }
        upOfClient.erase({it->second.target, clientKey(it->second.client)});
        ::close(it->first);
        it = ups.erase(it);
      }
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The exporter's module for the same walks, written by hand: every column
// of ifTable and the scalars of the system group, indexed as the MIBs say.
std::string exporterModule(const std::string& name, int version) {
  std::string m = name + ":\n  walk:\n";
  for (const std::string& w : bench::snmpBenchModule(2).Walk) m += "  - " + w + "\n";
  m += "  metrics:\n";
  const struct {
    const char* name;
    const char* oid;
    const char* type;
  } scalars[] = {
      {"sysDescr", "1.3.6.1.2.1.1.1", "DisplayString"},
      {"sysUpTime", "1.3.6.1.2.1.1.3", "gauge"},
      {"sysContact", "1.3.6.1.2.1.1.4", "DisplayString"},
      {"sysName", "1.3.6.1.2.1.1.5", "DisplayString"},
      {"sysLocation", "1.3.6.1.2.1.1.6", "DisplayString"},
      {"sysServices", "1.3.6.1.2.1.1.7", "gauge"},
      {"sysORLastChange", "1.3.6.1.2.1.1.8", "gauge"},
  };
  for (const auto& s : scalars)
    m += std::string("  - name: ") + s.name + "\n    oid: " + s.oid + "\n    type: " + s.type +
         "\n    help: " + s.name + "\n";
  const struct {
    const char* name;
    int column;
    const char* type;
  } columns[] = {
      {"ifIndex", 1, "gauge"},
      {"ifDescr", 2, "DisplayString"},
      {"ifType", 3, "gauge"},
      {"ifMtu", 4, "gauge"},
      {"ifSpeed", 5, "gauge"},
      {"ifPhysAddress", 6, "PhysAddress48"},
      {"ifAdminStatus", 7, "gauge"},
      {"ifOperStatus", 8, "gauge"},
      {"ifLastChange", 9, "gauge"},
      {"ifInOctets", 10, "counter"},
      {"ifInUcastPkts", 11, "counter"},
      {"ifInNUcastPkts", 12, "counter"},
      {"ifInDiscards", 13, "counter"},
      {"ifInErrors", 14, "counter"},
      {"ifInUnknownProtos", 15, "counter"},
      {"ifOutOctets", 16, "counter"},
      {"ifOutUcastPkts", 17, "counter"},
      {"ifOutNUcastPkts", 18, "counter"},
      {"ifOutDiscards", 19, "counter"},
      {"ifOutErrors", 20, "counter"},
      {"ifOutQLen", 21, "gauge"},
  };
  for (const auto& c : columns)
    m += std::string("  - name: ") + c.name + "\n    oid: 1.3.6.1.2.1.2.2.1." +
         std::to_string(c.column) + "\n    type: " + c.type + "\n    help: " + c.name +
         "\n    indexes:\n    - labelname: ifIndex\n      type: gauge\n";
  m += "  version: " + std::to_string(version) +
       "\n  max_repetitions: 25\n  retries: 0\n  timeout: 2s\n  auth:\n";
  if (version == 3)
    m += "    username: benchuser\n    security_level: authPriv\n    password: benchauthpass\n"
         "    auth_protocol: SHA256\n    priv_protocol: AES\n    priv_password: benchprivpass\n";
  else
    m += "    community: public\n";
  return m;
}

// One GET over a fresh connection (HTTP/1.0: the body ends with it); the
// status code, or -1.
int httpGet(uint16_t port, const std::string& path, std::string* body = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  if (body != nullptr) *body = answer;
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return -1;
  return std::atoi(answer.c_str() + 9);
}

struct Figures {
  double cpuPerTargetMs = 0;        // of the scraping process
  double roundMs = 0;               // wall time of a round of all targets, median
  double slowestAloneMs = 0;        // the slowest target scraped on its own
  double serialMs = 0;              // a round of the targets one after the other
  double serialCpuPerTargetMs = 0;  // of the scraping process, in that round
  double requestsPerTarget = 0;     // packets sent (the agent's count only)
  double snmpdCpuPerTargetMs = 0;
  double snmpdCpuPerRoundMs = 0;
  int failures = 0;
  // No round of targets that wait alike can beat this: one turn of the
  // slowest alone for every kMaxScrapesAtOnce targets.
  double floorMs() const {
    const double turns = (kTargets + metrics::kMaxScrapesAtOnce - 1) / metrics::kMaxScrapesAtOnce;
    return turns * slowestAloneMs;
  }
};

class Rack {
 public:
  bool start() {
    char tmpl[] = "/tmp/snmp-rack-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    std::string addresses;
    while (ports_.size() < kTargets) {
      const uint16_t p = freePort(SOCK_DGRAM);
      if (std::find(ports_.begin(), ports_.end(), p) != ports_.end()) continue;
      ports_.push_back(p);
      addresses +=
          (addresses.empty() ? "" : ",") + std::string("udp:127.0.0.1:") + std::to_string(p);
    }
    {
      std::ofstream conf(dir_ + "/snmpd.conf");
      conf << "agentAddress " << addresses << "\n" << bench::kSnmpdAccess;
    }
    snmpd_ = spawn({kSnmpd, "-f", "-C", "-r", "-Ln", "-c", dir_ + "/snmpd.conf"},
                   {"SNMP_PERSISTENT_DIR=" + dir_, "SNMPCONFPATH=" + dir_, "MIBS="});
    metrics::Module probe = bench::snmpBenchModule(2);
    probe.Walk.clear();
    probe.Get = {"1.3.6.1.2.1.1.1.0"};
    probe.WalkParams.Timeout = 100ms;
    bool up = false;
    std::string why;
    // A port not yet bound is refused at once: the tries are spaced.
    for (int i = 0; i < 200 && !up; ++i) {
      const metrics::Scrape s = metrics::ScrapeTarget({}, target(kTargets - 1), probe);
      up = s.err.ok();
      if (!up) why = s.err.error().message;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (!up) return fail("snmpd did not answer: " + why);

    // The relay's sockets are bound here, so their ports are known before
    // it starts; it is forked before this process has any thread.
    std::vector<int> listening;
    std::vector<std::chrono::milliseconds> delays;
    for (size_t i = 0; i < kTargets; ++i) {
      const int fd = boundUdp(0);
      if (fd < 0) return fail("no UDP port for the relay");
      listening.push_back(fd);
      relayPorts_.push_back(portOf(fd));
      delays.push_back(std::chrono::milliseconds(5 + 15 * i / (kTargets - 1)));
    }
    relay_ = ::fork();
    if (relay_ == 0) relay(listening, ports_, delays);
    for (const int fd : listening) ::close(fd);
    if (relay_ < 0) return fail("no relay process");

    {
      std::ofstream conf(dir_ + "/snmp.yml");
      conf << exporterModule("rack_v2c", 2) << exporterModule("rack_v3", 3);
    }
    exporterPort_ = freePort(SOCK_STREAM);
    exporter_ = spawn({kExporter, "--config.file=" + dir_ + "/snmp.yml",
                       "--web.listen-address=127.0.0.1:" + std::to_string(exporterPort_)},
                      {});
    for (int i = 0; i < 100; ++i) {
      if (httpGet(exporterPort_, "/metrics") == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return fail("the exporter did not answer");
  }

  ~Rack() {
    stop(relay_);
    stop(exporter_);
    stop(snmpd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Target i, straight to snmpd or through the relay.
  std::string target(size_t i, bool relayed = false) const {
    return "127.0.0.1:" + std::to_string(relayed ? relayPorts_[i] : ports_[i]);
  }

  Figures agent(int version, int rounds, bool relayed) {
    metrics::SnmpTargets targets;
    auto mod = std::make_shared<const metrics::Module>(bench::snmpBenchModule(version));
    for (size_t i = 0; i < kTargets; ++i) targets.push_back({target(i, relayed), mod});
    Figures f;
    for (const auto& t : targets) {
      double alone = 1e9;
      for (int i = 0; i < kAloneTries; ++i) {
        const auto start = Clock::now();
        const metrics::Scrape s = metrics::ScrapeTarget({}, t.target, *t.mod);
        alone = std::min(alone, ms(Clock::now() - start));
        f.failures += !s.err.ok();
      }
      f.slowestAloneMs = std::max(f.slowestAloneMs, alone);
    }
    const auto serial = Clock::now();
    const double serialCpu = bench::rusageCpuMs();
    for (const metrics::TargetScrape& s : metrics::scrapeTargets(targets, {}, 1))
      f.failures += !s.scrape.err.ok();
    f.serialMs = ms(Clock::now() - serial);
    f.serialCpuPerTargetMs = (bench::rusageCpuMs() - serialCpu) / kTargets;
    (void)metrics::scrapeTargets(targets);  // warm
    std::vector<double> walls;
    const double cpu0 = bench::rusageCpuMs(), snmpd0 = bench::processCpuMs(snmpd_);
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      for (const metrics::TargetScrape& s : metrics::scrapeTargets(targets)) {
        f.failures += !s.scrape.err.ok();
        f.requestsPerTarget += static_cast<double>(s.scrape.results.packets);
      }
      walls.push_back(ms(Clock::now() - start));
    }
    const double n = static_cast<double>(rounds) * kTargets;
    f.cpuPerTargetMs = (bench::rusageCpuMs() - cpu0) / n;
    f.requestsPerTarget /= n;
    f.snmpdCpuPerTargetMs = (bench::processCpuMs(snmpd_) - snmpd0) / n;
    f.snmpdCpuPerRoundMs = f.snmpdCpuPerTargetMs * kTargets;
    f.roundMs = median(walls);
    return f;
  }

  Figures exporter(int version, int rounds, bool relayed) {
    const std::string module = version == 3 ? "rack_v3" : "rack_v2c";
    auto path = [&](size_t i) {
      return "/snmp?module=" + module + "&target=" + target(i, relayed);
    };
    std::atomic<int> failures{0};
    auto scrape = [&](size_t i) {
      std::string body;
      if (httpGet(exporterPort_, path(i), &body) != 200 ||
          body.find("ifInOctets{") == std::string::npos)
        ++failures;
    };
    Figures f;
    for (size_t i = 0; i < kTargets; ++i) {
      double alone = 1e9;
      for (int k = 0; k < kAloneTries; ++k) {
        const auto start = Clock::now();
        scrape(i);
        alone = std::min(alone, ms(Clock::now() - start));
      }
      f.slowestAloneMs = std::max(f.slowestAloneMs, alone);
    }
    auto round = [&](size_t atOnce) {
      std::atomic<size_t> next{0};
      std::vector<std::thread> loop;
      for (size_t w = 0; w < atOnce; ++w)
        loop.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < kTargets;) scrape(i);
        });
      for (auto& t : loop) t.join();
    };
    const auto serial = Clock::now();
    const double serialCpu = bench::processCpuMs(exporter_);
    round(1);
    f.serialMs = ms(Clock::now() - serial);
    f.serialCpuPerTargetMs = (bench::processCpuMs(exporter_) - serialCpu) / kTargets;
    round(metrics::kMaxScrapesAtOnce);  // warm
    std::vector<double> walls;
    const double cpu0 = bench::processCpuMs(exporter_), snmpd0 = bench::processCpuMs(snmpd_);
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      round(metrics::kMaxScrapesAtOnce);
      walls.push_back(ms(Clock::now() - start));
    }
    const double n = static_cast<double>(rounds) * kTargets;
    f.cpuPerTargetMs = (bench::processCpuMs(exporter_) - cpu0) / n;
    f.snmpdCpuPerTargetMs = (bench::processCpuMs(snmpd_) - snmpd0) / n;
    f.snmpdCpuPerRoundMs = f.snmpdCpuPerTargetMs * kTargets;
    f.roundMs = median(walls);
    f.failures = failures.load();
    return f;
  }

 private:
  bool fail(const std::string& why) {
    std::cerr << "snmp_rack_bench: " << why << "\n";
    return false;
  }

  std::string dir_;
  std::vector<uint16_t> ports_, relayPorts_;
  uint16_t exporterPort_ = 0;
  pid_t snmpd_ = -1, exporter_ = -1, relay_ = -1;
};

void row(const char* what, double ours, double theirs) {
  std::printf("  %-34s %10.3f %10.3f %8.2f\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0);
}

}  // namespace

int main(int argc, char** argv) {
  // scripts/bench hands every program its options; only a number is ours.
  const int rounds = argc > 1 && std::isdigit(static_cast<unsigned char>(argv[1][0])) != 0
                         ? std::max(1, std::atoi(argv[1]))
                         : 20;
  for (const char* tool : {kSnmpd, kExporter}) {
    if (::access(tool, X_OK) != 0) {
      std::cerr << "snmp_rack_bench: " << tool << " is missing (scripts/bootstrap installs it)\n";
      return 2;
    }
  }
  Rack rack;
  if (!rack.start()) return 2;
  std::printf(
      "%d targets (one snmpd, %d UDP ports), system group + ifTable, %d rounds, %zu at "
      "once; load average %s\n",
      kTargets, kTargets, rounds, metrics::kMaxScrapesAtOnce, loadAverage().c_str());
  int failures = 0;
  for (bool relayed : {false, true}) {
    for (int version : {2, 3}) {
      const Figures a = rack.agent(version, rounds, relayed);
      const Figures e = rack.exporter(version, rounds, relayed);
      failures += a.failures + e.failures;
      std::printf("\n%s%s                        agent   exporter    ratio\n",
                  version == 3 ? "v3 (SHA-256/AES)" : "v2c             ",
                  relayed ? ", replies held 5-20 ms" : "                      ");
      row("CPU per target (ms)", a.cpuPerTargetMs, e.cpuPerTargetMs);
      row("  one at a time (ms)", a.serialCpuPerTargetMs, e.serialCpuPerTargetMs);
      row("wall time of a round (ms)", a.roundMs, e.roundMs);
      row("slowest target alone (ms)", a.slowestAloneMs, e.slowestAloneMs);
      row("round / slowest alone", a.roundMs / a.slowestAloneMs, e.roundMs / e.slowestAloneMs);
      row("floor: ceil(50/16) x slowest alone", a.floorMs(), e.floorMs());
      row("round / floor", a.roundMs / a.floorMs(), e.roundMs / e.floorMs());
      row("one at a time (ms)", a.serialMs, e.serialMs);
      row("round / one at a time", a.roundMs / a.serialMs, e.roundMs / e.serialMs);
      std::printf("  %-34s %10.1f\n", "requests per target (agent)", a.requestsPerTarget);
      row("snmpd CPU per target (ms)", a.snmpdCpuPerTargetMs, e.snmpdCpuPerTargetMs);
      row("snmpd CPU per round (ms)", a.snmpdCpuPerRoundMs, e.snmpdCpuPerRoundMs);
      row("snmpd CPU per round / round", a.snmpdCpuPerRoundMs / a.roundMs,
          e.snmpdCpuPerRoundMs / e.roundMs);
      if (a.failures + e.failures > 0)
        std::printf("  failed scrapes: agent %d, exporter %d\n", a.failures, e.failures);
    }
  }
  std::printf("\nload average after: %s\n", loadAverage().c_str());
  return failures == 0 ? 0 : 1;
}
