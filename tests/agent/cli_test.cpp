// The executable end to end: a copy of tarvelo-agent in a temp dir, with or
// without a config.yml beside it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "expected_usage.h"
#include "platform/host/process.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A running agent checks its API at once: keep that check on this machine.
constexpr const char* kLoopbackApi = "url:\n  api: http://127.0.0.1:9\n";

// And its inventory looks up the public address: HTTPS goes to a proxy that
// refuses, so nothing leaves this machine. A prefix for the shell lines that
// start the agent.
std::string offlineEnv(const testkit::RefusingPort& proxy) {
  return "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(proxy.port()) + " https_proxy= ";
}

struct CliRun {
  int code;
  std::string out;
  std::string err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = (dir_ / "agent").string();
    fs::copy_file(TARVELO_AGENT_BIN, exe_);
  }

  CliRun run(std::vector<std::string> args) {
    // Standard error goes to a file so the two streams can be told apart.
    const std::string errFile = (dir_ / "stderr").string();
    std::vector<std::string> shArgs = {"-c", "exec \"$0\" \"$@\" 2>'" + errFile + "'", exe_};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    auto res = platform::runCombined("sh", shArgs);
    return {res.exitStatus, res.output, testkit::readFile(errFile)};
  }

  testkit::TempDir dir_;
  testkit::RefusingPort noProxy_;
  std::string exe_;
};

}  // namespace

TEST_F(Cli, CommandLineOutcomesWithoutConfig) {
  const std::string usage = std::string(agent_test::kUsage) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string errPrefix;
  } cases[] = {
      {"help", {"help"}, 0, usage, ""},
      {"-h", {"-h"}, 0, "", "Usage of " + exe_ + ":\n"},
      {"-mode install",
       {"-mode", "install"},
       2,
       "",
       "flag provided but not defined: -mode\nUsage of " + exe_ + ":\n"},
      {"unknown word", {"Install"}, 1, "unknow command : Install\n" + usage, ""},
      {"too many words",
       {"update", "/opt/agent/agent", "extra"},
       1,
       "only (1) one argument needed, you provide: [update /opt/agent/agent extra]\n" + usage,
       ""},
  };
  for (const auto& c : cases) {
    CliRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.errPrefix) << c.name;
  }
}

TEST_F(Cli, VersionNeedsAReadableConfig) {
  CliRun missing = run({"version"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.starts_with("reading configuration file 'config.yml' error : "))
      << missing.out;
  EXPECT_NE(missing.out.find((dir_ / "config.yml").string()), std::string::npos) << missing.out;

  dir_.write("config.yml", "token: abc\n");
  CliRun ok = run({"version"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "v1.6.1\n");
  // The read completed the file and wrote it back.
  EXPECT_NE(testkit::readFile(dir_ / "config.yml").find("uuid: "), std::string::npos);
}

TEST_F(Cli, DebugBannerGoesThroughTheLoggerWithTheTokenMasked) {
  dir_.write("config.yml", "token: secret-token-1234\ndebug: yes\ndisable_auto_update: on\n");
  CliRun r = run({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "v1.6.1\n");
  EXPECT_NE(r.err.find("=== DEBUG MODE : ON ===\nAppName : agent\n"
                       "AppDescription : agent's inventory agent\nAppVersion : v1.6.1\n"
                       "RunMode : version\nToken : ****1234\nAutoUpdate : false\n"
                       "=========================="),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("secret-token"), std::string::npos);
}

TEST_F(Cli, BadConfigEndsWithCodeOneAndLeavesTheFileAlone) {
  const std::string bad = "token: [unclosed\n";
  dir_.write("config.yml", bad);
  CliRun r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("reading configuration file 'config.yml' error : ")) << r.out;
  EXPECT_EQ(testkit::readFile(dir_ / "config.yml"), bad);
}

TEST_F(Cli, StandaloneStopsCleanlyOnTermAndInt) {
  dir_.write("config.yml", "token: abc\ndebug: true\n" + std::string(kLoopbackApi));
  for (const char* sig : {"TERM", "INT"}) {
    const std::string errFile = (dir_ / "stderr").string();
    // Waits for the start line so the signal cannot arrive before start-up.
    const std::string script = offlineEnv(noProxy_) + "\"$0\" standalone 2>'" + errFile +
                               "' & pid=$!\n"
                               "for i in $(seq 1 500); do grep -q ' started' '" +
                               errFile +
                               "' 2>/dev/null && break; sleep 0.01; done\n"
                               "kill -" +
                               sig + " $pid; wait $pid; echo \"code=$?\"";
    auto res = platform::runCombined("sh", {"-c", script, exe_});
    EXPECT_EQ(res.output, "code=0\n") << sig;
    const std::string err = testkit::readFile(errFile);
    EXPECT_NE(err.find("[DEBUG] agent started"), std::string::npos) << err;
    EXPECT_NE(err.find("agent stopped successfully"), std::string::npos) << err;
  }
}

TEST_F(Cli, ServiceNameComesFromTheExecutableName) {
  dir_.write("config.yml", "token: abc\ndebug: true\n");
  struct Case {
    const char* file;
    int code;
    const char* want;  // in stdout for code 1, in the banner otherwise
  } cases[] = {
      {"agent.exe", 0, "AppName : agent\n"},
      {"exe", 0, "AppName : exe\n"},
      {".exe", 1, "Cannot create the service: "},
  };
  for (const auto& c : cases) {
    const std::string exe = (dir_ / c.file).string();
    fs::copy_file(TARVELO_AGENT_BIN, exe, fs::copy_options::overwrite_existing);
    const std::string errFile = (dir_ / "stderr").string();
    auto res = platform::runCombined("sh", {"-c", "exec \"$0\" version 2>'" + errFile + "'", exe});
    EXPECT_EQ(res.exitStatus, c.code) << c.file;
    const std::string where = c.code == 0 ? testkit::readFile(errFile) : res.output;
    EXPECT_NE(where.find(c.want), std::string::npos) << c.file << ": " << where;
  }
}

// Stopping must never crash or hang, whatever the threads are doing at that
// moment: the process leaves without running static destructors under them.
// The signal lands at random moments of start-up and of the run; before the
// stop signals are blocked the default action ends the process (143), which
// is not a fault.
TEST_F(Cli, StoppedAtRandomMomentsNeverCrashesOrHangs) {
  dir_.write("config.yml", "token: abc\n" + std::string(kLoopbackApi));
  const char* env = std::getenv("TARVELO_STOP_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 200;
  const std::string errFile = (dir_ / "stderr").string();
  const std::string script =
      "i=0; while [ $i -lt " + std::to_string(rounds) +
      " ]; do i=$((i+1))\n"
      "  " +
      offlineEnv(noProxy_) + "\"$0\" standalone 2>>'" + errFile +
      "' & pid=$!\n"
      "  [ $((i % 3)) -eq 0 ] || sleep 0.0$((i % 10))\n"
      "  kill -TERM $pid\n"
      "  ( sleep 10; kill -KILL $pid 2>/dev/null ) & dog=$!\n"
      "  wait $pid; code=$?\n"
      "  kill $dog 2>/dev/null; wait $dog 2>/dev/null\n"
      "  case $code in 0|143) ;; *) echo \"round $i: code $code\"; exit 1;; esac\n"
      "done; echo done";
  auto res = platform::runCombined("sh", {"-c", script, exe_});
  // The shell says "Terminated" for the rounds that ended by the signal.
  EXPECT_TRUE(res.output.ends_with("done\n")) << res.output;
  EXPECT_EQ(res.output.find("round "), std::string::npos) << res.output;
  const std::string err = testkit::readFile(errFile);
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err.substr(0, 4000);
}
