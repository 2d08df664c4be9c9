#include "testkit/snmpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/snmp/snmp_client.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

const char* const kSnmpd = "/usr/sbin/snmpd";

}  // namespace

uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::optional<std::string> SnmpDaemon::unavailable() {
  if (::access(kSnmpd, X_OK) != 0)
    return std::string(kSnmpd) +
           " is not installed (scripts/bootstrap installs the Debian package snmpd)";
  return std::nullopt;
}

SnmpDaemon::SnmpDaemon(const std::string& extraConfig, size_t ports) {
  // A port taken between our look and snmpd's bind makes it exit; fresh
  // ports are tried a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start(extraConfig, std::max<size_t>(ports, 1))) return;
  }
  ADD_FAILURE() << "snmpd did not start; its log ends with:\n" << logTail();
}

SnmpDaemon::~SnmpDaemon() { stop(); }

bool SnmpDaemon::start(const std::string& extraConfig, size_t ports) {
  ports_.clear();
  while (ports_.size() < ports) {
    const uint16_t p = freeUdpPort();
    if (std::find(ports_.begin(), ports_.end(), p) == ports_.end()) ports_.push_back(p);
  }
  const std::string p = std::to_string(ports_[0]);
  std::string more;
  for (size_t i = 1; i < ports_.size(); ++i) more += ",udp:127.0.0.1:" + std::to_string(ports_[i]);
  const std::string state = (dir_ / "state").string();
  std::filesystem::create_directories(state);
  const std::string config = "agentAddress udp:127.0.0.1:" + p + ",udp6:[::1]:" + p + more + "\n" +
                             "rocommunity public 127.0.0.1\n"
                             "rocommunity6 public ::1\n"
                             "sysDescr " +
                             kSysDescr +
                             "\n"
                             "sysContact ops@example.invalid\n"
                             "sysLocation rack 0\n"
                             "sysServices 72\n"
                             // No AgentX socket, no traps: nothing outside the temp dir.
                             "master no\n" +
                             extraConfig;
  const std::string configPath = dir_.write("snmpd.conf", config).string();
  const std::string logPath = (dir_ / "snmpd.log").string();
  const std::string pidPath = (dir_ / "snmpd.pid").string();

  std::vector<std::string> args{kSnmpd,     "-f", "-C",    "-r",  "-c",
                                configPath, "-p", pidPath, "-Lf", logPath};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"SNMP_PERSISTENT_DIR=" + state, "SNMPCONFPATH=" + dir_.str(),
                               "MIBS=", "PATH=/usr/sbin:/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls from here on; the agent dies with us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;

  // Ready when it answers; each probe waits at most 100 ms for its answer.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    platform::snmp::SnmpClient probe;
    probe.settings.host = "127.0.0.1";
    probe.settings.port = ports_[0];
    probe.settings.version = platform::snmp::Version::V2c;
    probe.settings.community = "public";
    probe.settings.timeout = 100ms;
    if (probe.connect().ok()) {
      if (auto r = probe.get({"1.3.6.1.2.1.1.1.0"}); r.ok()) return true;
    }
  }
  stop();
  return false;
}

void SnmpDaemon::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

std::string SnmpDaemon::logTail() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "snmpd.log", ec)) return "(no log)";
  const std::string log = readFile(dir_ / "snmpd.log");
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

}  // namespace testkit
