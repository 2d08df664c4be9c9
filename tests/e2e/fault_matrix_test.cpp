// What the agent does when the world around it fails. The real executable
// runs as "standalone" in a directory of its own, against the local
// management API behind a loopback front that can fail the way servers and
// networks do, and where metrics matter against a real InfluxDB; fake
// programs stand first on its PATH. Each fault is injected while the agent
// runs and judged from outside: its log on standard error, the requests the
// servers saw, config.yml, its exit code, and its threads and descriptors
// from /proc, read once settled before the fault and again after recovery.
//
// The health check waits 10 s between tries and some time limits are fixed
// (3 s for API calls, 5 s for a metrics write, 20 s for the channel's first
// answer, 30 s for a probe program), so the cases of one family run side by
// side, each with its own agent, server and front, and the families are
// separate tests that CTest runs in parallel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "config/config.h"
#include "devserver/dev_server.h"
#include "devserver/event_channel.h"
#include "platform/host/process.h"
#include "testkit/eventually.h"
#include "testkit/fault_front.h"
#include "testkit/influx_server.h"
#include "testkit/log_recorder.h"
#include "testkit/proc_watch.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FrontAction;
using testkit::FrontRequest;

namespace {

const std::string kFaultToken = "fault-matrix-token";
const std::string kFaultUuid = "3d813cbb-47fb-42ba-91df-831e1593ac29";
const std::string kFaultName = "tarvelo-fault-agent";

// Sanitizers keep freed memory in quarantine or in allocators of their own,
// so only without them does resident memory show what the agent gave back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif
#else
constexpr bool kResidentMemoryTells = true;
#endif

// One health period and the longest wait that follows it (a start whose
// channel stalls, a loaded machine), for waits on the agent's own recovery.
constexpr auto kRecovery = 30s;
// The agent's health period in these runs (TARVELO_HEALTH_PERIOD).
constexpr auto kHealthPeriod = 1s;
constexpr const char* kHealthPeriodText = "1s";

std::string jsonAnswer(const std::string& statusLine, const std::string& body,
                       const std::string& extraHeaders = {}) {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An event of the "rmm" namespace that asks for no answer.
std::string eventFrame(const std::string& event, const std::string& body) {
  const std::string payload = ";rmm;;" + event + ";0;0;" + body;
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff);
  }
  return frame + payload;
}

// A descriptor opened without close-on-exec while another thread starts a
// process is inherited by it: an executable being written would then stay
// open for writing in that process, and running it would fail with "text
// file busy". Writing executables and starting processes take turns.
std::mutex& spawnMutex() {
  static std::mutex m;
  return m;
}

struct WorldOptions {
  std::string extraConfig;  // more top-level lines of config.yml
  std::string metricsUrl = "http://127.0.0.1:9";
  devserver::Options server;  // token and log are the world's
};

// One agent with everything it talks to: its directory (executable,
// config.yml), a directory of fake programs first on its PATH, the local API
// with its event channel, and the front the agent reaches the API through.
class World {
 public:
  explicit World(WorldOptions o = {}) : options_(std::move(o)) {
    devserver::Options so = options_.server;
    so.token = kFaultToken;
    so.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      serverLog_ += line + "\n";
    };
    server_ = std::make_unique<devserver::DevServer>(so);
    channel_ = std::make_unique<devserver::EventChannel>(*server_);
    if (!server_->start().ok()) ADD_FAILURE() << "the local API did not start";
    front_ = std::make_unique<testkit::FaultFront>(server_->port());
    exe_ = (dir_ / kFaultName).string();
    {
      std::lock_guard lock(spawnMutex());
      fs::copy_file(TARVELO_AGENT_BIN, exe_);
    }
    // Programs the inventory runs, answering at once with nothing to report;
    // the stand-in systemctl keeps a refused token away from this machine's
    // init system.
    fake("dmidecode", "exit 0");
    fake("lsblk", "echo '{\"blockdevices\":[]}'");
    fake("who", "exit 0");
    fake("systemctl", "echo \"$*\" >> '" + (bin_ / "systemctl.calls").string() + "'");
    dir_.write("config.yml", "token: " + kFaultToken + "\nuuid: " + kFaultUuid + "\ndebug: true\n" +
                                 options_.extraConfig + "url:\n  api: " + front_->url() +
                                 "\n  metrics: " + options_.metricsUrl + "\n");
  }

  ~World() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    front_.reset();
    channel_.reset();
    server_.reset();
  }

  testkit::FaultFront& front() { return *front_; }
  devserver::DevServer& server() { return *server_; }
  devserver::EventChannel& channel() { return *channel_; }
  const fs::path& dir() const { return dir_.path(); }
  const fs::path& bin() const { return bin_.path(); }
  const std::string& exe() const { return exe_; }
  pid_t pid() const { return pid_; }

  void fake(const std::string& name, const std::string& script) {
    std::lock_guard lock(spawnMutex());
    bin_.write(name, "#!/bin/sh\n" + script + "\n", fs::perms::owner_all);
  }

  // Starts the agent, its standard error to agent.err beside the fakes. A
  // wrapper (unshare, sh -c) comes before the executable and must exec it,
  // so the process started is the agent.
  void spawn(std::vector<std::string> wrapper = {}) {
    exited_ = false;
    code_ = -1;
    std::vector<std::string> args = std::move(wrapper);
    args.push_back(exe_);
    args.push_back("standalone");
    std::vector<std::string> env;
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      bool replaced = false;
      for (const char* name : {"PATH=", "HTTPS_PROXY=", "https_proxy=", "HTTP_PROXY=",
                               "http_proxy=", "NO_PROXY=", "no_proxy=", "TARVELO_"}) {
        if (v.starts_with(name)) replaced = true;
      }
      if (!replaced) env.emplace_back(v);
    }
    env.push_back("PATH=" + bin_.str() + ":" + path);
    // No public-address lookup may leave the machine: HTTPS goes to a proxy
    // that refuses, loopback stays direct.
    env.push_back("HTTPS_PROXY=http://127.0.0.1:" + std::to_string(noProxy_.port()));
    env.push_back("NO_PROXY=127.0.0.1,localhost");
    env.push_back("TARVELO_READY_DELAY=50ms");
    // A short health period, so a fault's recovery never waits out the
    // service's 10 s; no random delay before a restart.
    env.push_back(std::string("TARVELO_HEALTH_PERIOD=") + kHealthPeriodText);
    env.push_back("TARVELO_RESTART_JITTER=0s");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath().c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Only what a service gets: none of the test's sockets and files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::lock_guard lock(spawnMutex());
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) ADD_FAILURE() << "cannot start " << args[0];
  }

  std::string errPath() const { return (bin_ / "agent.err").string(); }
  std::string log() const { return testkit::readFile(errPath()); }
  int logged(const std::string& part) const { return count(log(), part); }
  std::string serverLog() const {
    std::lock_guard lock(mutex_);
    return serverLog_;
  }
  int serverLogged(const std::string& part) const { return count(serverLog(), part); }
  // Channel sessions that reached "ready": one per start of the routines
  // whose channel came up.
  int readies() const { return serverLogged(";rmm;;ready;0;0;"); }
  bool connected() const { return !channel_->connectedAgents().empty(); }

  // The routines running with their channel up, for the n-th time.
  bool waitUp(int n, std::chrono::milliseconds limit = kRecovery) {
    return testkit::eventually([&] { return readies() >= n && connected(); }, limit);
  }

  bool alive() {
    if (exited_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }

  // The exit code once the agent ended within `limit`; nothing otherwise.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    if (!testkit::eventually([&] { return !alive(); }, limit)) return std::nullopt;
    return code_;
  }

  // SIGTERM, as the init system stops the service; the exit code, or
  // nothing when the agent did not end within 10 s (it is killed then).
  std::optional<int> stop() {
    if (pid_ <= 0) return std::nullopt;
    if (!alive()) return code_;
    ::kill(pid_, SIGTERM);
    auto code = waitExit(10s);
    if (!code) {
      ::kill(pid_, SIGKILL);
      (void)waitExit(10s);
    }
    return code;
  }

  // Why config.yml (at `path`, by default the agent's) does not hold the
  // agent's token and UUID in a file that reads; empty when it does.
  std::string configProblem(const fs::path& path = {}) const {
    const std::string text = testkit::readFile(path.empty() ? dir_ / "config.yml" : path);
    config::Config cfg;
    if (auto err = cfg.fromYaml(text); !err.ok()) return "config.yml does not read:\n" + text;
    if (cfg.Token != kFaultToken) return "token lost:\n" + text;
    if (cfg.UUID.text() != kFaultUuid) return "UUID lost:\n" + text;
    return {};
  }

  // A config event, as the server sends one after changing the configuration.
  void askForConfigRun() { (void)channel_->sendTask(kFaultUuid, "config", "", 10ms); }
  void askForReport() { (void)channel_->sendTask(kFaultUuid, "report", "", 10ms); }

  // Whether a command task still goes through the channel and back. The
  // answer may queue behind what a fault left to read, and a sanitized agent
  // on a loaded machine reads slowly.
  bool channelAnswers() {
    auto answer =
        channel_->sendTask(kFaultUuid, "command", R"({"data":"echo still here"})", kRecovery);
    return answer.ok() && answer->answer == "still here\n";
  }

 private:
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  WorldOptions options_;
  testkit::TempDir dir_;
  testkit::TempDir bin_;
  testkit::RefusingPort noProxy_;
  std::string exe_;
  mutable std::mutex mutex_;
  std::string serverLog_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<devserver::EventChannel> channel_;
  std::unique_ptr<testkit::FaultFront> front_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// The agent's settled counts, failing the case when they never settle.
std::optional<testkit::ProcCounts> settled(World& w) {
  auto counts = testkit::settledCounts(w.pid(), 15s);
  if (!counts) ADD_FAILURE() << "the agent's threads and descriptors never settled\n" << w.log();
  return counts;
}

// Up and running with its channel, and its counts before the fault.
std::optional<testkit::ProcCounts> upAndSettled(World& w, int readies = 1) {
  if (!w.waitUp(readies)) {
    ADD_FAILURE() << "the agent never came up\n" << w.log();
    return std::nullopt;
  }
  return settled(w);
}

// No more threads or descriptors than before the fault. A reading taken
// while a routine's run is under way shows that run's helpers; a leak stays,
// so a higher reading is taken again a few times before it counts.
void expectNoLeak(World& w, const std::optional<testkit::ProcCounts>& before) {
  if (!before) return;
  std::optional<testkit::ProcCounts> after;
  for (int attempt = 0; attempt < 5; ++attempt) {
    after = settled(w);
    if (!after || (after->threads <= before->threads && after->fds <= before->fds)) break;
    std::this_thread::sleep_for(300ms);
  }
  if (!after) return;
  std::printf("  %s -> %s\n", describe(*before).c_str(), describe(*after).c_str());
  EXPECT_LE(after->threads, before->threads)
      << "before: " << describe(*before) << "\nafter: " << describe(*after);
  EXPECT_LE(after->fds, before->fds)
      << "before: " << describe(*before) << "\nafter: " << describe(*after);
}

// What must hold once the agent has recovered: still running, config.yml
// whole, nothing leaked.
void expectRecoveredWithoutLeaks(World& w, const std::optional<testkit::ProcCounts>& before,
                                 const fs::path& configPath = {}) {
  EXPECT_TRUE(w.alive()) << w.log();
  EXPECT_EQ(w.configProblem(configPath), "");
  expectNoLeak(w, before);
}

// `midRun`: the stop comes in the middle of a run that cannot see it (a
// download, a hung probe), which the stop leaves behind after its grace
// period, as it must; otherwise every thread of the agent has ended.
void expectCleanStop(World& w, bool midRun = false) {
  const int leftBefore = w.logged("left behind: ");
  EXPECT_EQ(w.stop(), std::optional<int>(0)) << w.log();
  EXPECT_EQ(w.configProblem(), "");
  const std::string log = w.log();
  if (!midRun) {
    EXPECT_EQ(w.logged("left behind: "), leftBefore) << log;
  }
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

struct Case {
  std::string name;
  std::function<void()> run;
};

// ---------------------------------------------------------------- the API

// A configuration answer that cannot be read, given as `answer` to the
// configuration fetch: the run reports it, config.yml stays as it was, and
// the agent carries on.
void expectUnreadableConfigAnswerChangesNothing(testkit::FrontAction answer) {
  World w;
  w.spawn();
  const auto before = upAndSettled(w);
  const std::string file = testkit::readFile(w.dir() / "config.yml");
  w.front().setPlan([answer](const FrontRequest& r) {
    return r.method == "GET" && r.target.starts_with("/rmm/config/") ? answer
                                                                     : testkit::passThrough();
  });
  w.askForConfigRun();
  ASSERT_TRUE(testkit::eventually(
      [&] { return w.logged("error when reading remote configuration") > 0; }, 15s))
      << w.log();
  w.front().setPlan(nullptr);
  EXPECT_EQ(testkit::readFile(w.dir() / "config.yml"), file);
  EXPECT_TRUE(w.waitUp(2)) << w.log();
  expectRecoveredWithoutLeaks(w, before);
  expectCleanStop(w);
}

std::vector<Case> apiCases() {
  return {
      {"down at start: nothing starts, the next check finds it back",
       [] {
         World w;
         w.front().setDown(true);
         w.spawn();
         // The first check is at once and leaves no line; that it failed
         // shows in the start coming only with the next one, once the port
         // answers again.
         ASSERT_TRUE(testkit::eventually(
             [&] { return w.logged("[DEBUG] " + kFaultName + " started") > 0; }, 10s))
             << w.log();
         EXPECT_TRUE(w.alive());
         EXPECT_EQ(w.logged("starting routines"), 0) << w.log();
         EXPECT_EQ(w.server().lastReport(kFaultUuid), std::nullopt);
         w.front().setDown(false);
         EXPECT_TRUE(w.waitUp(1)) << w.log();
         expectRecoveredWithoutLeaks(w, std::nullopt);
         expectCleanStop(w);
       }},
      {"down while running: the lost channel pauses everything until a check succeeds",
       [] {
         World w;
         w.spawn();
         const auto before = upAndSettled(w);
         w.front().setDown(true);
         EXPECT_TRUE(testkit::eventually(
             [&] { return w.logged("[HEALTH] error encounter, pausing routines...") > 0; }, 10s))
             << w.log();
         // Down for a whole health period, so one check at least meets the
         // closed port.
         std::this_thread::sleep_for(kHealthPeriod + kHealthPeriod / 2);
         EXPECT_TRUE(w.alive());
         EXPECT_EQ(w.logged("starting routines"), 1) << w.log();
         w.front().setDown(false);
         EXPECT_TRUE(w.waitUp(2)) << w.log();
         expectRecoveredWithoutLeaks(w, before);
         expectCleanStop(w);
       }},
      {"slow past every time limit: each call gives up, none holds the agent",
       [] {
         World w;
         w.spawn();
         const auto before = upAndSettled(w);
         w.front().setPlan([](const FrontRequest&) { return testkit::neverAnswer(); });
         w.front().dropAll();
         ASSERT_TRUE(testkit::eventually(
             [&] { return w.front().seen("GET", "/rmm/health", FrontAction::Kind::Hold) > 0; },
             kRecovery))
             << w.log();
         w.front().setPlan(nullptr);
         EXPECT_TRUE(w.waitUp(2)) << w.log();
         expectRecoveredWithoutLeaks(w, before);
         expectCleanStop(w);
       }},
      {"health answering 500: the agent waits and starts once it is healthy again",
       [] {
         World w;
         w.spawn();
         const auto before = upAndSettled(w);
         w.server().setHealthStatus(500);
         w.front().dropAll();
         ASSERT_TRUE(testkit::eventually([&] { return w.serverLogged("GET /rmm/health 500") > 0; },
                                         kRecovery))
             << w.log();
         EXPECT_FALSE(w.connected());
         w.server().setHealthStatus(200);
         EXPECT_TRUE(w.waitUp(2)) << w.log();
         expectRecoveredWithoutLeaks(w, before);
         expectCleanStop(w);
       }},
      {"401 to the configuration run: ends with code 1, the token masked, config.yml whole",
       [] {
         World w;
         w.spawn();
         ASSERT_TRUE(w.waitUp(1)) << w.log();
         w.front().setPlan([](const FrontRequest& r) {
           return r.target.starts_with("/rmm/config/")
                      ? testkit::answerWith(jsonAnswer("401 Unauthorized", ""))
                      : testkit::passThrough();
         });
         w.askForConfigRun();
         EXPECT_EQ(w.waitExit(15s), std::optional<int>(1)) << w.log();
         const std::string log = w.log();
         EXPECT_NE(log.find("[HEALTH] Your token: ****oken is not authorize."), std::string::npos)
             << log;
         EXPECT_EQ(log.find(kFaultToken), std::string::npos) << "token in the clear: " << log;
         EXPECT_EQ(w.configProblem(), "");
       }},
      {"a gzip body that is not gzip: the answer is refused, config.yml stays",
       [] {
         expectUnreadableConfigAnswerChangesNothing(testkit::answerWith(
             jsonAnswer("200 OK", "{\"interval\": not gzip at all", "Content-Encoding: gzip\r\n")));
       }},
      {"a body that never ends: the time limit ends the call, config.yml stays",
       [] {
         expectUnreadableConfigAnswerChangesNothing(
             testkit::endlessBody("200 OK", "Content-Type: application/json\r\n"));
       }},
  };
}

// ------------------------------------------------------ the event channel

std::vector<Case> channelCases() {
  return {
      {"dropped in the middle of a frame: paused, then a new channel",
       [] {
         World w;
         w.spawn();
         const auto before = upAndSettled(w);
         EXPECT_TRUE(w.front().cutChannelsMidFrame());
         EXPECT_TRUE(testkit::eventually(
             [&] { return w.logged("[HEALTH] error encounter, pausing routines...") > 0; }, 10s))
             << w.log();
         EXPECT_TRUE(w.waitUp(2)) << w.log();
         EXPECT_TRUE(w.channelAnswers());
         expectRecoveredWithoutLeaks(w, before);
         expectCleanStop(w);
       }},
      {"an endless stream of frames: read and let go, the channel still answers",
       [] {
         World w;
         w.spawn();
         const auto before = upAndSettled(w);
         const std::size_t sent =
             w.front().floodChannels(eventFrame("flood", std::string(200, 'f')), 1500ms);
         EXPECT_GT(sent, 1000u);
         EXPECT_TRUE(w.alive());
         EXPECT_TRUE(w.channelAnswers()) << w.log();
         EXPECT_EQ(w.readies(), 1) << "the flood cost the channel\n" << w.log();
         expectRecoveredWithoutLeaks(w, before);
         expectCleanStop(w);
       }},
      {"one 60 MB frame: taken whole, the memory given back, the channel still answers",
       [] {
         World w;
         w.spawn();
         const auto before = upAndSettled(w);
         EXPECT_TRUE(w.front().sendToChannels(eventFrame("bulk", std::string(60u << 20, 'b'))));
         EXPECT_TRUE(w.alive());
         EXPECT_TRUE(w.channelAnswers()) << w.log();
         expectRecoveredWithoutLeaks(w, before);
         // The frame's room is given back, not kept for the connection's life.
         if (before && kResidentMemoryTells) {
           const auto after = testkit::procCounts(w.pid());
           ASSERT_TRUE(after);
           EXPECT_LT(after->rssKiB, before->rssKiB + 16 * 1024)
               << "before: " << describe(*before) << "\nafter: " << describe(*after);
         }
         expectCleanStop(w);
       }},
      {"an upgrade accepted and then silence: the wait ends, the next start gets a channel",
       [] {
         World w;
         w.front().setPlan([](const FrontRequest& r) {
           return r.upgrade ? testkit::silentUpgrade() : testkit::passThrough();
         });
         w.spawn();
         ASSERT_TRUE(testkit::eventually(
             [&] {
               return w.front().seen("GET", "/rmm/ws/", FrontAction::Kind::SilentUpgrade) > 0;
             },
             15s))
             << w.log();
         w.front().setPlan(nullptr);
         // The channel's first answer is awaited 20 s at most.
         EXPECT_TRUE(testkit::eventually(
             [&] { return w.logged("Echec pendant la communication avec le websocket") > 0; }, 35s))
             << w.log();
         EXPECT_TRUE(w.waitUp(1)) << w.log();
         EXPECT_TRUE(w.channelAnswers());
         expectRecoveredWithoutLeaks(w, std::nullopt);
         expectCleanStop(w);
       }},
  };
}

// ----------------------------------------------------------------- InfluxDB

// An agent shipping metrics every 5 s (the shortest interval) to a real
// InfluxDB behind a front of its own.
struct MetricsWorld {
  std::optional<testkit::InfluxServer> influx;
  std::unique_ptr<testkit::FaultFront> front;
  std::unique_ptr<World> world;

  MetricsWorld() {
    {
      // influxd is forked without closing what the test has open.
      std::lock_guard lock(spawnMutex());
      influx.emplace();
    }
    if (!influx->running()) return;
    (void)influx->query("CREATE DATABASE korvalinx");
    front = std::make_unique<testkit::FaultFront>(
        static_cast<uint16_t>(std::stoi(influx->url().substr(influx->url().rfind(':') + 1))));
    WorldOptions o;
    o.extraConfig = "metrics: true\ninterval:\n  metrics: 5s\n";
    o.metricsUrl = front->url();
    world = std::make_unique<World>(o);
  }
  int sent() const { return world->logged("[METRICS] successfully sent metrics in"); }
  // Up, one write through, settled.
  std::optional<testkit::ProcCounts> upWithAWrite() {
    if (!world->waitUp(1) || !testkit::eventually([&] { return sent() > 0; }, 20s)) {
      ADD_FAILURE() << "no metrics went out\n" << world->log();
      return std::nullopt;
    }
    return settled(*world);
  }
  // While the database fails: every run's failure logged (debug is on), and
  // the rest of the agent untouched: no pause, the first channel still up
  // and answering, no second start (one update check, one report).
  void expectFailingRunsAlone() {
    World& w = *world;
    ASSERT_TRUE(testkit::eventually([&] { return w.logged("[METRICS] failed sending") >= 2; }, 30s))
        << w.log();
    EXPECT_EQ(w.logged("[HEALTH] error encounter, pausing routines..."), 0) << w.log();
    EXPECT_TRUE(w.channelAnswers()) << w.log();
    EXPECT_EQ(w.readies(), 1) << w.log();
    EXPECT_EQ(w.front().seen("GET", "/rmm/ws/"), 1);
    EXPECT_EQ(w.front().seen("GET", "/rmm/update"), 1);
    EXPECT_EQ(w.front().seen("POST", "/rmm/report/"), 1);
  }
  // The next run after the recovery writes, says so once, and its points
  // are in the database; the agent never restarted its work.
  void expectWritesAgain(int sentBefore) {
    EXPECT_TRUE(testkit::eventually([&] { return sent() > sentBefore; }, 20s)) << world->log();
    EXPECT_EQ(world->logged("[METRICS] sending again"), 1) << world->log();
    EXPECT_NE(influx->query("SELECT count(*) FROM cpu", "korvalinx").find("\"count_"),
              std::string::npos);
    EXPECT_EQ(world->logged("[HEALTH] error encounter, pausing routines..."), 0);
    EXPECT_EQ(world->readies(), 1);
  }
};

// The outage every case below plays: the agent up with a write, the
// database broken by `breakIt`, each run failing alone while `whileBroken`
// checks what the failure says, then mended by `mend`: the next run writes,
// and the agent has recovered without leaks and stops cleanly.
void playOutage(const std::function<void(MetricsWorld&)>& breakIt,
                const std::function<void(MetricsWorld&)>& whileBroken,
                const std::function<void(MetricsWorld&)>& mend) {
  MetricsWorld m;
  ASSERT_TRUE(m.world);
  World& w = *m.world;
  w.spawn();
  const auto before = m.upWithAWrite();
  const int sent = m.sent();
  breakIt(m);
  m.expectFailingRunsAlone();
  whileBroken(m);
  mend(m);
  m.expectWritesAgain(sent);
  expectRecoveredWithoutLeaks(w, before);
  expectCleanStop(w);
}

std::vector<Case> metricsCases() {
  return {
      {"InfluxDB down: each write fails alone, the next one after it is back writes",
       [] {
         playOutage([](MetricsWorld& m) { m.front->setDown(true); }, [](MetricsWorld&) {},
                    [](MetricsWorld& m) { m.front->setDown(false); });
       }},
      {"InfluxDB answering 500: each write fails alone, the next one after it mends writes",
       [] {
         playOutage(
             [](MetricsWorld& m) {
               m.front->setPlan([](const FrontRequest&) {
                 return testkit::answerWith(
                     jsonAnswer("500 Internal Server Error", R"({"error":"engine down"})"));
               });
               m.front->dropAll();
             },
             [](MetricsWorld& m) {
               EXPECT_GT(m.world->logged("500 Internal Server Error: engine down"), 0)
                   << m.world->log();
             },
             [](MetricsWorld& m) { m.front->setPlan(nullptr); });
       }},
      {"InfluxDB slow: each write gives up at its time limit alone, the next one writes",
       [] {
         playOutage(
             [](MetricsWorld& m) {
               m.front->setPlan([](const FrontRequest&) { return testkit::neverAnswer(); });
               // The plan meets new connections only: the agent's kept one
               // ends here, as it would with a server gone slow, and the next
               // write meets the plan.
               m.front->dropAll();
             },
             [](MetricsWorld& m) {
               EXPECT_GT(m.front->seen("POST", "/write", FrontAction::Kind::Hold), 0);
             },
             [](MetricsWorld& m) { m.front->setPlan(nullptr); });
       }},
      {"database not found: an error of each run alone, writes resume once it exists again",
       [] {
         playOutage([](MetricsWorld& m) { (void)m.influx->query("DROP DATABASE korvalinx"); },
                    [](MetricsWorld& m) {
                      EXPECT_GT(m.world->logged("database not found"), 0) << m.world->log();
                    },
                    [](MetricsWorld& m) { (void)m.influx->query("CREATE DATABASE korvalinx"); });
       }},
  };
}

// ------------------------------------------------------ the host's programs

// Runs an inventory run through the channel and waits for its report.
bool reportRun(World& w) {
  const int posted = w.front().seen("POST", "/rmm/report/");
  w.askForReport();
  return testkit::eventually([&] { return w.front().seen("POST", "/rmm/report/") > posted; }, 45s);
}

std::vector<Case> programCases() {
  std::vector<Case> cases = {
      {"dmidecode, lsblk and who printing garbage: each run reports, the agent runs on",
       [] {
         World w;
         w.spawn();
         const auto before = upAndSettled(w);
         const int fine = w.logged("collect successfully ended");
         w.fake("dmidecode", "head -c 20000 /dev/urandom; echo; printf 'Handle \\0x\\n\\tSerial'");
         ASSERT_TRUE(reportRun(w)) << w.log();
         w.fake("dmidecode", "exit 0");
         w.fake("lsblk", "echo '{\"blockdevices\": [{\"name\": '");
         ASSERT_TRUE(reportRun(w)) << w.log();
         EXPECT_GT(w.logged("[INVENTORY] collect: collecting Disks information"), 0) << w.log();
         w.fake("lsblk", "echo '{\"blockdevices\":[]}'");
         w.fake("who", "echo 'system boot  not-a-date at all'; head -c 300 /dev/urandom");
         ASSERT_TRUE(reportRun(w)) << w.log();
         w.fake("who", "exit 0");
         ASSERT_TRUE(reportRun(w)) << w.log();
         EXPECT_GT(w.logged("collect successfully ended"), fine) << w.log();
         EXPECT_TRUE(w.channelAnswers());
         EXPECT_EQ(w.readies(), 1) << "a failed probe cost the channel\n" << w.log();
         expectRecoveredWithoutLeaks(w, before);
         expectCleanStop(w);
       }},
  };
  // A hung program is killed at the probe's 30 s limit; one agent each, side
  // by side, since the limit is fixed.
  for (const char* program : {"dmidecode", "lsblk", "who"}) {
    cases.push_back(
        {std::string(program) + " hanging: killed at the time limit, the report goes out",
         [program] {
           World w;
           w.spawn();
           const auto before = upAndSettled(w);
           const fs::path pidFile = w.bin() / (std::string(program) + ".pid");
           w.fake(program, "echo $$ > '" + pidFile.string() + "'; exec sleep 600");
           ASSERT_TRUE(reportRun(w)) << w.log();
           EXPECT_GT(w.logged("timed out after 30s") + w.logged("time limit of 30s"), 0) << w.log();
           const std::string hung = testkit::readFile(pidFile);
           ASSERT_FALSE(hung.empty());
           const std::string proc = "/proc/" + std::to_string(std::stoi(hung));
           EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(proc); }, 5s))
               << "the hung " << program << " outlived its time limit";
           EXPECT_TRUE(w.channelAnswers());
           expectRecoveredWithoutLeaks(w, before);
           expectCleanStop(w);
         }});
  }
  return cases;
}

// ------------------------------------------- config.yml on a failing disk

// Why the agent cannot get a mount namespace of its own here, if it cannot.
std::optional<std::string> noPrivateMounts() {
  for (const char* tool : {"unshare", "nsenter"}) {
    if (!platform::lookPath(tool).ok()) return std::string(tool) + " is not installed";
  }
  const auto probe = platform::runCombined(
      "unshare", {"--mount", "--propagation", "private", "sh", "-c",
                  "d=$(mktemp -d) && mount -t tmpfs -o size=64k tmpfs \"$d\" && umount \"$d\" && "
                  "rmdir \"$d\""});
  if (!probe.success()) return "no private mounts here (needs CAP_SYS_ADMIN): " + probe.output;
  return std::nullopt;
}

// Runs `script` with sh in the agent's mount namespace.
std::string inAgentMounts(World& w, const std::string& script) {
  const auto out =
      platform::runCombined("nsenter", {"-t", std::to_string(w.pid()), "-m", "sh", "-c", script});
  return out.success() ? "" : out.failureText() + ": " + out.output;
}

// The server changes the configuration while config.yml cannot be written:
// the agent keeps the file and its running record, and adopts the change at
// the first config event once the disk takes writes again.
void configOnABrokenDisk(World& w, const std::string& breakIt, const std::string& mendIt,
                         const fs::path& configPath) {
  const auto before = upAndSettled(w);
  const std::string file = testkit::readFile(configPath);
  ASSERT_EQ(inAgentMounts(w, breakIt), "");
  w.server().setConfig(kFaultUuid, R"({"interval":{"inventory":7200000000000}})");
  w.askForConfigRun();
  ASSERT_TRUE(testkit::eventually(
      [&] { return w.logged("[CONFIG] error when writing local configuration.") > 0; }, 15s))
      << w.log();
  // The reload still happens, with the record read before.
  EXPECT_TRUE(w.waitUp(2)) << w.log();
  EXPECT_EQ(testkit::readFile(configPath), file);
  EXPECT_EQ(w.configProblem(configPath), "");
  EXPECT_TRUE(w.channelAnswers());

  ASSERT_EQ(inAgentMounts(w, mendIt), "");
  w.askForConfigRun();
  EXPECT_TRUE(testkit::eventually(
      [&] { return testkit::readFile(configPath).find("inventory: 2h0m0s") != std::string::npos; },
      15s))
      << w.log();
  EXPECT_EQ(w.configProblem(configPath), "");
  EXPECT_TRUE(w.waitUp(3)) << w.log();
  // Only the first failure is logged: the second run wrote.
  EXPECT_EQ(w.logged("[CONFIG] error when writing local configuration."), 1) << w.log();
  expectRecoveredWithoutLeaks(w, before, configPath);
  EXPECT_EQ(w.stop(), std::optional<int>(0)) << w.log();
}

std::vector<Case> diskCases() {
  return {
      {"config.yml on a file system turned read-only",
       [] {
         World w;
         w.spawn({"unshare", "--mount", "--propagation", "private"});
         const std::string d = w.dir().string();
         configOnABrokenDisk(w,
                             "mount --bind '" + d + "' '" + d + "' && mount -o remount,bind,ro '" +
                                 d + "' '" + d + "'",
                             "umount '" + d + "'", w.dir() / "config.yml");
       }},
      {"config.yml on a file system that fills up",
       [] {
         World w;
         // The agent's directory becomes a small file system of its own, seen
         // only by the agent; the test reads it through /proc/<pid>/root.
         const std::string d = w.dir().string();
         const auto size = fs::file_size(w.exe()) + (4u << 20);
         w.spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                  "d=\"$1\"; s=$(mktemp -d) && cp -a \"$d\"/. \"$s\" && mount -t tmpfs -o size=" +
                      std::to_string(size) +
                      " tmpfs \"$d\" && cp -a \"$s\"/. \"$d\" && rm -rf \"$s\" && "
                      "cd \"$d\" && shift && exec \"$@\"",
                  "sh", d});
         const fs::path config = "/proc/" + std::to_string(w.pid()) + "/root" + d + "/config.yml";
         configOnABrokenDisk(
             w, "cat /dev/zero > '" + d + "/filler' 2>/dev/null; test -s '" + d + "/filler'",
             "rm '" + d + "/filler'", config);
       }},
  };
}

// ------------------------------------------------------------------ SIGTERM

// Starts the agent and stops it once `inside` holds, i.e. in the middle of
// the work it names: it must end at once with code 0 and config.yml whole.
void stopInside(World& w, const std::function<bool()>& inside) {
  w.spawn();
  ASSERT_TRUE(testkit::eventually(inside, 20s)) << w.log();
  expectCleanStop(w, /*midRun=*/true);
}

bool seenHeld(World& w, const std::string& method, const std::string& prefix) {
  return w.front().seen(method, prefix, FrontAction::Kind::Hold) > 0;
}

FrontAction holdOn(const FrontRequest& r, const std::string& method, const std::string& prefix) {
  return r.method == method && r.target.starts_with(prefix) ? testkit::neverAnswer()
                                                            : testkit::passThrough();
}

std::vector<Case> stopCases() {
  return {
      {"SIGTERM while a task waits on an outside program: the process ends at once",
       [] {
         World w;
         w.spawn();
         ASSERT_TRUE(w.waitUp(1)) << w.log();
         const fs::path pidFile = w.bin() / "task.pid";
         // Not waited for: the answer would come only when the task ends.
         (void)w.channel().sendTask(
             kFaultUuid, "command",
             R"({"data":"echo $$ > ')" + pidFile.string() + R"('; exec sleep 600"})", 10ms);
         ASSERT_TRUE(testkit::eventually([&] { return !testkit::readFile(pidFile).empty(); }, 20s))
             << w.log();
         const int sleeper = std::stoi(testkit::readFile(pidFile));
         ::kill(w.pid(), SIGTERM);
         // Within a second; the margin is for a sanitized agent on a busy
         // machine, and stays far below the grace a stop used to wait out.
         EXPECT_EQ(w.waitExit(2500ms), std::optional<int>(0)) << w.log();
         // The one entry names what was left: the reader, in the task.
         const std::string log = w.log();
         const auto entry = log.find("left behind: ");
         ASSERT_NE(entry, std::string::npos) << log;
         EXPECT_NE(log.substr(entry, log.find('\n', entry) - entry).find("event-reader"),
                   std::string::npos)
             << log;
         // A task is not ended with the agent (it may be what restarts it).
         ::kill(sleeper, SIGKILL);
       }},
      {"SIGTERM during the update check",
       [] {
         World w;
         w.front().setPlan([](const FrontRequest& r) { return holdOn(r, "GET", "/rmm/update"); });
         stopInside(w, [&] { return seenHeld(w, "GET", "/rmm/update"); });
       }},
      {"SIGTERM during the inventory run",
       [] {
         World w;
         const fs::path pidFile = w.bin() / "dmidecode.pid";
         w.fake("dmidecode", "echo $$ > '" + pidFile.string() + "'; exec sleep 600");
         stopInside(w, [&] { return !testkit::readFile(pidFile).empty(); });
         // The hung probe ends with the agent, whatever the init system.
         const std::string hung = testkit::readFile(pidFile);
         ASSERT_FALSE(hung.empty());
         const int pid = std::stoi(hung);
         EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(pid); }, 5s))
             << "the hung dmidecode outlived the agent";
         ::kill(pid, SIGKILL);
       }},
      {"SIGTERM during the configuration run",
       [] {
         World w;
         w.front().setPlan([](const FrontRequest& r) { return holdOn(r, "GET", "/rmm/config/"); });
         stopInside(w, [&] { return seenHeld(w, "GET", "/rmm/config/"); });
       }},
      {"SIGTERM during a metrics write",
       [] {
         testkit::RefusingPort nowhere;
         testkit::FaultFront metrics(nowhere.port());
         metrics.setPlan([](const FrontRequest&) { return testkit::neverAnswer(); });
         WorldOptions o;
         o.extraConfig = "metrics: true\ninterval:\n  metrics: 5s\n";
         o.metricsUrl = metrics.url();
         World w(o);
         stopInside(w, [&] { return metrics.seen("POST", "/write", FrontAction::Kind::Hold) > 0; });
       }},
      {"SIGTERM during a download: the executable stays, the next start removes the rest",
       [] {
         testkit::RefusingPort nowhere;
         testkit::FaultFront files(nowhere.port());
         // An executable's first bytes, then a trickle that never ends.
         files.setPlan([](const FrontRequest&) {
           FrontAction a = testkit::answerWith(
               "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
               "Content-Length: 50000000\r\n\r\n\x7f"
               "ELF\x02\x01\x01" +
               std::string(65536, '\0'));
           a.trickle = true;
           return a;
         });
         WorldOptions o;
         o.server.version = "v9.9.9";
         o.server.updateUrl = files.url() + "/tarvelo-agent";
         // Served only for its digest: a plain http offer without one is
         // never fetched.
         o.server.serveExe = TARVELO_AGENT_BIN;
         World w(o);
         const fs::path temp = w.dir() / "old.temp";
         stopInside(w, [&] { return files.seen("GET", "/tarvelo-agent") > 0 && fs::exists(temp); });
         EXPECT_EQ(testkit::readFile(w.exe()), testkit::readFile(TARVELO_AGENT_BIN));
         // The next start's update run clears the unfinished download first.
         files.setPlan([](const FrontRequest&) {
           return testkit::answerWith("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
         });
         ASSERT_TRUE(fs::exists(temp));
         const int checks = w.front().seen("GET", "/rmm/update");
         w.spawn();
         ASSERT_TRUE(testkit::eventually(
             [&] { return w.front().seen("GET", "/rmm/update") > checks; }, 20s))
             << w.log();
         EXPECT_FALSE(fs::exists(temp)) << w.log();
         // Stopped in the start's inventory run, which may be left behind.
         expectCleanStop(w, /*midRun=*/true);
       }},
      {"SIGTERM during configuration writes: config.yml is the old or the new one, whole",
       [] {
         World w;
         std::mt19937 random(std::random_device{}());
         for (int round = 0; round < 4; ++round) {
           SCOPED_TRACE("round " + std::to_string(round));
           const int runs = w.serverLogged("GET /rmm/config/");
           const int readies = w.readies();
           w.spawn();
           ASSERT_TRUE(w.waitUp(readies + 1)) << w.log();
           std::atomic<bool> stop{false};
           std::thread changer([&] {
             for (int n = 0; !stop.load(); ++n) {
               w.server().setConfig(kFaultUuid,
                                    R"({"interval":{"inventory":)" +
                                        std::to_string((60 + n % 7) * 60'000'000'000LL) + "}}");
               w.askForConfigRun();
               std::this_thread::sleep_for(10ms);
             }
           });
           EXPECT_TRUE(testkit::eventually(
               [&] { return w.serverLogged("GET /rmm/config/") > runs + 2; }, 20s));
           std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
           const auto code = w.stop();
           stop = true;
           changer.join();
           ASSERT_EQ(code, std::optional<int>(0)) << w.log();
           ASSERT_EQ(w.configProblem(), "");
         }
       }},
  };
}

// ----------------------------------------------------------------- families

std::vector<Case> joined(std::vector<Case> a, std::vector<Case> b) {
  for (auto& c : b) a.push_back(std::move(c));
  return a;
}

// Runs the cases side by side, each on its own thread with its own agent:
// they wait on the agent's fixed periods, and wait together.
void runSideBySide(const std::vector<Case>& cases) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  std::vector<std::thread> threads;
  for (const auto& c : cases) {
    threads.emplace_back([&c] {
      SCOPED_TRACE("case: " + c.name);
      const auto start = std::chrono::steady_clock::now();
      c.run();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::printf("%-90s %6.1f s\n", c.name.c_str(), took.count() / 1000.0);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

// Each test is one family of cases, whose longest (two health periods, a
// fixed 20 or 30 s limit) sets its length; CTest runs the four in parallel.

// The management API and its event channel failing.
TEST(FaultMatrix, Server) { runSideBySide(joined(apiCases(), channelCases())); }

TEST(FaultMatrix, Influx) {
  if (auto why = testkit::InfluxServer::unavailable()) GTEST_SKIP() << *why;
  runSideBySide(metricsCases());
}

// The agent's own host: its programs hang or babble, its service manager
// stops it in the middle of its work.
TEST(FaultMatrix, Host) { runSideBySide(joined(programCases(), stopCases())); }

TEST(FaultMatrix, Disk) {
  if (auto why = noPrivateMounts()) GTEST_SKIP() << *why;
  runSideBySide(diskCases());
}
