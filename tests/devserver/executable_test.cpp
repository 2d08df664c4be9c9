// The tarvelo-devserver program as scripts run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/host/process.h"
#include "testkit/pattern.h"
#include "testkit/temp_dir.h"
#include "webreq/call_outcome.h"

// Launches the tarvelo-devserver binary as a child process and checks what a script would see of
// it: output lines, exit statuses and error texts. RunningServer owns the child's pid and the read
// end of a pipe fed by its standard output. A test checks started(), reads the first line to learn
// the port, sends HTTP requests there and ends with terminate(). Command lines that should make
// the program exit by itself go through platform::runCombined instead.
extern char** environ;

namespace {

// The program running with its standard output on a pipe we read by lines.
class RunningServer {
 public:
  // A failed pipe or spawn leaves pid_ at -1, which started() reports, as a constructor has no
  // return value.
  explicit RunningServer(std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the new program; the dup2 copy on
    // standard output lacks the flag and survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Inserted before any pointer is taken, because growing the vector may move the strings that
    // argv points into.
    args.insert(args.begin(), TARVELO_DEVSERVER_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, TARVELO_DEVSERVER_BIN, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read() would never report the end of the output after
    // the child exits.
    close(fds[1]);
    out_ = fds[0];
  }

  ~RunningServer() {
    // terminate() resets pid_ to -1, so a child already waited for is not signalled again here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line, or "" after the time limit or at the end of the output.
  std::string line(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // One deadline covers the whole call, so a line arriving in several pieces cannot stretch the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Buffered text goes first, as one read can bring several lines: "a\nb\n" returns "a" and
      // leaves "b\n" for the next call. An unfinished line also stays buffered after a timeout.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string out = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends SIGTERM and returns the exit status.
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by an unhandled SIGTERM gives -1, so a test expecting 0 proves that the program caught
    // the signal and exited normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

TEST(DevServerProgram, PrintsItsPortFirstThenOneLinePerRequest) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("TARVELO_DEVSERVER_TOKEN", "tok", 1);
  RunningServer server(
      {"--listen", "127.0.0.1:0", "--version", "v1.6.0", "--update-url", "http://127.0.0.1:1/x"});
  // The child received its own copy of the environment at spawn, so this affects only later
  // launches.
  unsetenv("TARVELO_DEVSERVER_TOKEN");
  // Stopping here matters: terminate() hands pid_ to kill(), where -1 addresses every process the
  // user may signal.
  ASSERT_TRUE(server.started());
  const std::string first = server.line();
  const auto port = testkit::matchGroups(first, R"(listening on 127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port) << first;
  const std::string api = "http://127.0.0.1:" + port->at(0);

  auto update = webreq::apiGet(api, "/rmm/update", "tok");
  ASSERT_TRUE(update.ok()) << update.error().message;
  EXPECT_EQ(update->body, R"({"version":"v1.6.0","url":"http://127.0.0.1:1/x"})");
  EXPECT_EQ(server.line(), "GET /rmm/update 200 version v1.6.0");

  EXPECT_TRUE(webreq::apiGet(api, "/rmm/health", "other").error().unauthorized);
  EXPECT_EQ(server.line(), "GET /rmm/health 401 unauthorized: missing or wrong token");

  EXPECT_EQ(server.terminate(), 0);
}

TEST(DevServerProgram, RefusesBadCommandLines) {
  testkit::TempDir dir;
  const std::string tokenFile = dir.write("token", "file-token\n").string();
  struct Case {
    const char* env;  // TARVELO_DEVSERVER_TOKEN, nullptr for unset
    std::vector<std::string> args;
    int exitStatus;
    const char* says;
  } cases[] = {
      {nullptr, {"--listen", "127.0.0.1:0"}, 2, "no token: set TARVELO_DEVSERVER_TOKEN"},
      {"", {"--listen", "127.0.0.1:0"}, 2, "no token"},
      {"t",
       {"--token", "t", "--listen", "127.0.0.1:0"},
       2,
       "--token is not accepted (the command line is readable by every local user)"},
      {nullptr, {"--token-file", (dir / "absent").string()}, 2, "cannot read the token file"},
      {"t", {"--listen", "127.0.0.1"}, 2, "bad --listen value"},
      {"t", {"--listen", "127.0.0.1:70000"}, 2, "bad --listen value"},
      {"t", {"--port", "1"}, 2, "unknown option: --port"},
      {"t", {"--token-file"}, 2, "missing value"},
      {"t", {"--listen", "0.0.0.0:0"}, 1, "only loopback addresses are allowed"},
      {nullptr,
       {"--token-file", tokenFile, "--listen", "0.0.0.0:0"},
       1,
       "only loopback addresses are allowed"},
  };
  for (const auto& c : cases) {
    if (c.env != nullptr)
      setenv("TARVELO_DEVSERVER_TOKEN", c.env, 1);
    else
      unsetenv("TARVELO_DEVSERVER_TOKEN");
    auto run = platform::runCombined(TARVELO_DEVSERVER_BIN, c.args);
    // Status 2 goes with an unusable token or option, 1 with a well-formed address that is not
    // loopback.
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  unsetenv("TARVELO_DEVSERVER_TOKEN");
  auto help = platform::runCombined(TARVELO_DEVSERVER_BIN, {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(help.output.rfind("usage: tarvelo-devserver", 0), 0u) << help.output;
}

// The token from a file serves as the environment's does.
TEST(DevServerProgram, TakesItsTokenFromAFile) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  unsetenv("TARVELO_DEVSERVER_TOKEN");
  testkit::TempDir dir;
  // The file ends in a newline but the request below sends "from-file" without one, so the program
  // must strip it.
  RunningServer server(
      {"--token-file", dir.write("token", "from-file\n").string(), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(server.started());
  const auto port = testkit::matchGroups(server.line(), R"(listening on 127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port);
  const std::string api = "http://127.0.0.1:" + port->at(0);
  EXPECT_TRUE(webreq::apiGet(api, "/rmm/health", "from-file").ok());
  EXPECT_TRUE(webreq::apiGet(api, "/rmm/health", "other").error().unauthorized);
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
