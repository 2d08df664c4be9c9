// The whole self-update with real processes: the agent executable runs as
// the service in its own directory, a fake systemctl first on PATH really
// stops (kills) and starts (launches) it, and the local API offers a copy of
// the agent that reports "v9.9.9". The running agent downloads it, the
// updater replaces the executable and the service comes back as the new
// version; when the new version will not start, the old one is put back and
// runs again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "devserver/dev_server.h"
#include "platform/host/process.h"
#include "testkit/agent_ids.h"
#include "testkit/eventually.h"
#include "testkit/fake_path.h"
#include "testkit/log_recorder.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testkit::kUuid;
const std::string kSelfUpdateName = "tarvelo-selfupdate-agent";

// The version is a constant compiled into the executable; a copy with its
// text changed is the agent built as "v9.9.9", without a second build.
std::string agentReporting(const std::string& version) {
  std::string bytes = testkit::readFile(TARVELO_AGENT_BIN);
  const std::string own = "v1.6.1";
  int replaced = 0;
  for (auto at = bytes.find(own); at != std::string::npos; at = bytes.find(own, at)) {
    bytes.replace(at, own.size(), version);
    ++replaced;
  }
  EXPECT_GT(replaced, 0) << "the version text is not in the executable";
  return bytes;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // The updater is handed to the nearest reaper. Here that is this test,
    // standing in for the init system, rather than whatever runs as process
    // 1 in this sandbox (the agent picks its logger by its parent).
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    exe_ = (dir_ / kSelfUpdateName).string();
    fs::copy_file(TARVELO_AGENT_BIN, exe_);
    original_ = testkit::readFile(exe_);
    next_ =
        offered_.write("tarvelo-agent", agentReporting("v9.9.9"), fs::perms::owner_all).string();

    // stop: the init system's TERM, then wait until the process is gone (or
    // is a zombie nobody has reaped yet and whose threads have all ended: the
    // leader of an exiting process shows as a zombie while its other threads
    // still hold the executable busy), with KILL after 15 s. start: refused when the executable
    // reports the version in "refuse", else the service in the background
    // under a parent that stays and reaps it, as the init system does, its
    // pid where stop finds it. The agent is told its init system is systemd,
    // so its updater comes back to this systemctl whatever this machine runs.
    std::string script = R"sh(echo "$*" >> "$LOG"
d='@DIR@'; exe='@EXE@'
case "$1" in
stop)
  pid=$(cat "$d/pid" 2>/dev/null) || exit 0
  kill -TERM "$pid" 2>/dev/null
  n=0
  while [ -e /proc/$pid ] && { [ "$(sed 's/.*) //' /proc/$pid/stat | cut -c1)" != Z ] ||
                              [ "$(ls /proc/$pid/task 2>/dev/null | wc -l)" -gt 1 ]; }; do
    # As an init system does after its stop time-out.
    n=$((n + 1)); [ $n -eq 300 ] && kill -KILL "$pid" 2>/dev/null
    sleep 0.05
  done ;;
start)
  if [ -e "$d/refuse" ] && [ "$("$exe" version)" = "$(cat "$d/refuse")" ]; then
    echo "Job for $2 failed because the control process exited with error code." >&2
    exit 1
  fi
  rm -f "$d/pid.new"
  (cd "$d" || exit
   env HTTPS_PROXY=http://127.0.0.1:@PROXY@ https_proxy= NO_PROXY=127.0.0.1,localhost \
     TARVELO_READY_DELAY=100ms TARVELO_RESTART_JITTER=0s TARVELO_INIT_SYSTEM=systemd "$exe" standalone >>"$d/agent.err" 2>&1 </dev/null &
   echo $! > "$d/pid.new"; wait) >/dev/null 2>&1 </dev/null &
  while [ ! -s "$d/pid.new" ]; do sleep 0.01; done
  mv "$d/pid.new" "$d/pid" ;;
esac
)sh";
    fill(script, "@DIR@", dir_.str());
    fill(script, "@EXE@", exe_);
    fill(script, "@PROXY@", std::to_string(noProxy_.port()));
    fakes_.add("systemctl", script);
  }

  static void fill(std::string& text, const std::string& name, const std::string& value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
      text.replace(at, name.size(), value);
  }

  void TearDown() override {
    // The service, and an updater that may still be at work, end with the test.
    (void)platform::runCombined("systemctl", {"stop", kSelfUpdateName + ".service"});
    const std::string log = agentLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    server_.reset();
    // Updaters that ended were handed to us; nothing else of ours runs now.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  void startServer(devserver::Options options) {
    options.token = "dev-token";
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      serverLines_ += line + "\n";
    };
    server_ = std::make_unique<devserver::DevServer>(std::move(options));
  }

  void startService() {
    ASSERT_TRUE(server_->start().ok());
    dir_.write("config.yml", "token: dev-token\nuuid: " + kUuid + "\ndebug: true\nurl:\n  api: " +
                                 server_->url() + "\n  metrics: http://127.0.0.1:9\n");
    auto started = platform::runCombined("systemctl", {"start", kSelfUpdateName + ".service"});
    ASSERT_TRUE(started.success()) << started.output;
  }

  // What "version" prints on standard output (debug is on: the banner goes
  // to the log, on standard error).
  std::string version() {
    return platform::runCombined("sh", {"-c", "\"$0\" version 2>/dev/null", exe_}).output;
  }
  std::string reportedVersion() {
    auto report = server_->lastReport(kUuid);
    if (!report) return "";
    const auto at = report->find("\"version_agent\":\"");
    return at == std::string::npos ? "" : report->substr(at + 17, 6);
  }
  std::string serverLines() {
    std::lock_guard lock(mutex_);
    return serverLines_;
  }
  // The stand-in init system records a start as it begins and writes the
  // pid file only once the service has been launched, so the service may
  // already talk to the server while the file still names its predecessor.
  bool serviceRunning() {
    const std::string pid = testkit::readFile(dir_ / "pid");
    return !pid.empty() && ::kill(std::stoi(pid), 0) == 0;
  }
  std::string agentLog() const { return testkit::readFile(dir_ / "agent.err"); }
  std::string calls() const { return fakes_.calls("systemctl"); }

  testkit::FakePath fakes_;
  testkit::RefusingPort noProxy_;
  testkit::TempDir dir_, offered_;
  std::string exe_, next_, original_;
  std::unique_ptr<devserver::DevServer> server_;
  std::mutex mutex_;
  std::string serverLines_;
};

}  // namespace

TEST_F(SelfUpdate, TheRunningAgentReplacesItselfWithTheOfferedVersion) {
  devserver::Options options;
  options.version = "v9.9.9";
  options.serveExe = next_;
  startServer(options);
  startService();

  const std::string start = "start " + kSelfUpdateName + ".service\n";
  const std::string stop = "stop " + kSelfUpdateName + ".service\n";
  ASSERT_TRUE(testkit::eventually([&] { return calls() == start + stop + start; }, 60s))
      << calls() << agentLog();
  // The service came back as the new version: its start-up checks the API's
  // health, and its inventory reports the version.
  ASSERT_TRUE(testkit::eventually([&] { return reportedVersion() == "v9.9.9"; }, 30s))
      << serverLines() << agentLog();
  EXPECT_EQ(version(), "v9.9.9\n");
  EXPECT_TRUE(testkit::eventually([&] { return serviceRunning(); }, 10s));
  const std::string lines = serverLines();
  const auto downloaded = lines.find("GET /dev/download/tarvelo-agent_linux_amd64 200");
  ASSERT_NE(downloaded, std::string::npos) << lines;
  EXPECT_NE(lines.find("GET /rmm/health 200", downloaded), std::string::npos) << lines;
  // The new version's first update run removed the download; the
  // executable kept its mode, and no copy of the old one is left.
  EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(dir_ / "old.temp"); }, 30s));
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(exe_ + ".previous"));
  // Still the new version, and no second download: the versions agree now.
  EXPECT_EQ(calls(), start + stop + start);
}

TEST_F(SelfUpdate, ANewVersionThatWillNotStartIsRolledBack) {
  devserver::Options options;
  options.serveExe = next_;
  startServer(options);
  // Offered once; once the old agent is back the server names its version,
  // as a server would after a failed roll-out, so it is not tried again.
  std::atomic<int> asked{0};
  server_->addRoute("GET", "/rmm/update", [&](const devserver::RouteRequest&) {
    devserver::RouteAnswer a;
    a.body = asked++ == 0
                 ? R"({"version":"v9.9.9","url":")" + server_->url() +
                       R"(/dev/download/agent","sha256":")" + server_->servedSha256() + R"("})"
                 : R"({"version":"v1.6.1"})";
    return a;
  });
  dir_.write("refuse", "v9.9.9\n");
  startService();

  const std::string start = "start " + kSelfUpdateName + ".service\n";
  const std::string stop = "stop " + kSelfUpdateName + ".service\n";
  // The start of the new version fails; the updater puts the old executable
  // back and starts the service once more.
  ASSERT_TRUE(testkit::eventually([&] { return calls() == start + stop + start + start; }, 60s))
      << calls() << agentLog();
  EXPECT_EQ(version(), "v1.6.1\n");
  EXPECT_TRUE(testkit::readFile(exe_) == original_) << "the old executable is not back whole";
  EXPECT_FALSE(fs::exists(exe_ + ".previous"));
  // The old version runs again and asks the server once more.
  ASSERT_TRUE(testkit::eventually([&] { return asked.load() >= 2; }, 30s))
      << serverLines() << agentLog();
  EXPECT_TRUE(testkit::eventually([&] { return reportedVersion() == "v1.6.1"; }, 30s))
      << serverLines() << agentLog();
  EXPECT_TRUE(testkit::eventually([&] { return serviceRunning(); }, 10s));
}
