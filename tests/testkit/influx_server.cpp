#include "testkit/influx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/host/process.h"
#include "platform/net/http_client.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

// A port no one listened on a moment ago. influxd binds it itself, so
// another process may take it in between; start() tries again then.
uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

std::string formEncoded(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> InfluxServer::unavailable() {
  if (!platform::lookPath("influxd").ok())
    return "influxd is not installed (scripts/bootstrap installs the Debian package influxdb)";
  const auto version = platform::runCombined("influxd", {"version"});
  if (!version.success())
    return "influxd cannot run here: " + version.failureText() + " " + version.output;
  return std::nullopt;
}

InfluxServer::InfluxServer() {
  socketPath_ = (dir_ / "influxdb.sock").string();
  // A port taken by someone else between our look and influxd's bind makes
  // it exit at once; fresh ports are tried a few times.
  for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
    if (start()) return;
  }
  ADD_FAILURE() << "influxd did not start; its log ends with:\n" << logTail();
}

InfluxServer::~InfluxServer() { stop(); }

std::string InfluxServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool InfluxServer::start() {
  port_ = freeLoopbackPort();
  const uint16_t rpcPort = freeLoopbackPort();
  const std::string root = dir_.str();
  const std::string config =
      "reporting-disabled = true\n"
      "bind-address = \"127.0.0.1:" +
      std::to_string(rpcPort) +
      "\"\n"
      "[meta]\n  dir = \"" +
      root +
      "/meta\"\n"
      "[data]\n  dir = \"" +
      root + "/data\"\n  wal-dir = \"" + root +
      "/wal\"\n"
      "  query-log-enabled = false\n"
      "[monitor]\n  store-enabled = false\n"
      "[continuous_queries]\n  enabled = false\n"
      "[retention]\n  enabled = false\n"
      "[subscriber]\n  enabled = false\n"
      "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" +
      std::to_string(port_) +
      "\"\n"
      "  log-enabled = false\n  pprof-enabled = false\n"
      "  unix-socket-enabled = true\n  bind-socket = \"" +
      socketPath_ +
      "\"\n"
      "[logging]\n  level = \"warn\"\n  suppress-logo = true\n";
  const std::string configPath = dir_.write("influxdb.conf", config).string();
  const std::string logPath = (dir_ / "influxd.log").string();

  const auto program = platform::lookPath("influxd");
  if (!program) return false;
  std::vector<std::string> args{*program, "run", "-config", configPath};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The server dies with the
    // test process, even one that crashes before the destructor runs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDONLY);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null < 0 || log < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    platform::HttpRequest ping;
    ping.url = url() + "/ping";
    ping.timeLimit = 1s;
    if (auto res = platform::httpRequest(ping); res.ok() && res->status == 204) return true;
    std::this_thread::sleep_for(50ms);
  }
  stop();
  return false;
}

void InfluxServer::stop() {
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

std::string InfluxServer::query(const std::string& statement, const std::string& db) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url() + "/query?epoch=ns&q=" + formEncoded(statement) +
            (db.empty() ? "" : "&db=" + formEncoded(db));
  req.timeLimit = 10s;
  auto res = platform::httpRequest(req);
  if (!res.ok()) {
    ADD_FAILURE() << statement << ": " << res.error().message;
    return "";
  }
  if (res->status != 200) {
    ADD_FAILURE() << statement << ": " << res->status << " " << res->body;
    return "";
  }
  return res->body;
}

std::string InfluxServer::logTail() const {
  const std::string log = readFile(dir_ / "influxd.log");
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

}  // namespace testkit
