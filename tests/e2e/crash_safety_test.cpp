// config.yml holds the agent's token and identity: losing or tearing it
// strands the host. Here the real agent is killed with SIGKILL at random
// moments while the server keeps changing its configuration, so some kills
// land in the middle of a write, and after every kill config.yml must still
// read, with its token, UUID and a configuration the agent was really given.
//
// TARVELO_CRASH_ROUNDS sets the number of kills (50 by default; the
// crash-check script runs a thousand). TARVELO_CRASH_SEED repeats a run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "config/config.h"
#include "devserver/dev_server.h"
#include "devserver/event_channel.h"
#include "testkit/eventually.h"
#include "testkit/fake_path.h"
#include "testkit/log_recorder.h"
#include "testkit/pattern.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

const std::string kCrashUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kCrashToken = "crash-token";

int envNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// The agent started in `dir`, its standard error to agent.err there.
pid_t spawnAgent(const std::string& exe, const fs::path& dir, uint16_t refusingPort) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "agent.err").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // No public-address lookup may leave the machine: HTTPS goes to a proxy
  // that refuses, the local API stays direct.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("HTTPS_PROXY=http://127.0.0.1:" + std::to_string(refusingPort));
  env.push_back("https_proxy=");
  env.push_back("NO_PROXY=127.0.0.1,localhost");
  env.push_back("TARVELO_READY_DELAY=50ms");
  env.push_back("TARVELO_RESTART_JITTER=0s");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe, arg1 = "standalone";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The rounds are split into shards that CTest runs side by side, each in its
// own directory with its own local API.
constexpr int kShards = 5;
class CrashSafety : public ::testing::TestWithParam<int> {};

TEST_P(CrashSafety, KilledAtRandomMomentsWhileTheServerChangesItsConfigurationLosesNothing) {
  const int rounds = (envNumber("TARVELO_CRASH_ROUNDS", 50) + kShards - 1) / kShards;
  const int maxDelayMs = envNumber("TARVELO_CRASH_MAX_MS", 300);
  const unsigned seed = static_cast<unsigned>(envNumber("TARVELO_CRASH_SEED",
                                                        static_cast<int>(std::random_device{}()))) +
                        GetParam();
  SCOPED_TRACE("TARVELO_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  setenv("no_proxy", "127.0.0.1,localhost", 1);
  testkit::FakePath fakes;
  fakes.addRecorder("systemctl");  // never this machine's init system
  // The inventory's programs answer at once, so a round reaches the
  // configuration run quickly (the inventory run comes before it).
  for (const char* program : {"dmidecode", "lsblk", "stat", "who"}) fakes.add(program, "exit 0");
  testkit::RefusingPort noProxy;
  testkit::TempDir dir;
  devserver::Options options;
  options.token = kCrashToken;
  // Each configuration run of the agent starts with this request.
  std::atomic<int> configRuns{0};
  options.log = [&](const std::string& line) {
    if (line.starts_with("GET /rmm/config/")) ++configRuns;
  };
  devserver::DevServer server(options);
  devserver::EventChannel channel(server);
  ASSERT_TRUE(server.start().ok());
  const std::string exe = (dir / "tarvelo-crash-test-agent").string();
  fs::copy_file(TARVELO_AGENT_BIN, exe);

  dir.write("config.yml", "token: " + kCrashToken + "\nuuid: " + kCrashUuid +
                              "\ndebug: true\nurl:\n  api: " + server.url() +
                              "\n  metrics: http://127.0.0.1:9\n");

  // Every inventory interval the server has ever offered, in minutes; the
  // file must always hold one of them (or the first file's default).
  std::set<int64_t> offered;
  std::mutex offeredMutex;
  auto offer = [&](int minutes) {
    {
      std::lock_guard lock(offeredMutex);
      offered.insert(minutes);
    }
    server.setConfig(kCrashUuid, R"({"interval":{"inventory":)" +
                                     std::to_string(int64_t{minutes} * 60'000'000'000) + "}}");
  };

  int writesSeen = 0;
  std::string lastFile = testkit::readFile(dir / "config.yml");
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new configuration waits on the server, so the start writes the file.
    offer(1000 + round * 2);
    const int runsBefore = configRuns.load();
    const pid_t pid = spawnAgent(exe, dir.path(), noProxy.port());
    ASSERT_GT(pid, 0);

    // While the agent runs, the server changes the configuration again and
    // tells it so, every few milliseconds.
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      for (int n = 0; !stop.load(); ++n) {
        offer(1000 + round * 2 + n % 2);
        (void)channel.sendTask(kCrashUuid, "config", "", 1ms);
        std::this_thread::sleep_for(3ms);
      }
    });
    // The start's inventory run comes first and takes a while; from the
    // configuration run on, writes follow each other (the first one, then
    // one per event), and the kill falls anywhere among them.
    EXPECT_TRUE(testkit::eventually([&] { return configRuns.load() > runsBefore; }, 20s));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (maxDelayMs * 1000)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    stop = true;
    changer.join();

    const std::string text = testkit::readFile(dir / "config.yml");
    config::Config cfg;
    ASSERT_TRUE(cfg.fromYaml(text).ok()) << "torn config.yml:\n" << text;
    ASSERT_EQ(cfg.Token, kCrashToken) << text;
    ASSERT_EQ(cfg.UUID.text(), kCrashUuid) << text;
    const int64_t minutes =
        std::chrono::duration_cast<std::chrono::minutes>(cfg.Interval.Inventory).count();
    {
      std::lock_guard lock(offeredMutex);
      ASSERT_TRUE(minutes == 0 || minutes == 10 || offered.count(minutes) == 1)
          << "an interval never offered: " << minutes << "\n"
          << text;
    }
    if (text != lastFile) ++writesSeen;
    lastFile = text;
    // Only the fixed temporary name may be left behind by a kill.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      ASSERT_TRUE(name == "config.yml" || name == ".config.yml.tmp" || name == "agent.err" ||
                  name == "inventory.json" || name == ".inventory.json.tmp" ||
                  name == "tarvelo-crash-test-agent" || name.ends_with(".service"))
          << "left behind: " << name;
    }
  }
  // The kills must not all have come before the first write.
  EXPECT_GT(writesSeen, rounds / 4) << "too few rounds reached a configuration write\n"
                                    << testkit::readFile(dir / "agent.err");
  std::printf("crash safety: %d kills, %d changed files, 0 torn or lost\n", rounds, writesSeen);
}

INSTANTIATE_TEST_SUITE_P(Shards, CrashSafety, ::testing::Range(0, kShards));

}  // namespace
