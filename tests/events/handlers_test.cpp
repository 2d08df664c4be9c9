// The task handlers, served over a real connection the way the server uses
// them: a task frame in, the answer frame out.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>

#include "event_harness.h"
#include "events/anydesk.h"
#include "events/command.h"
#include "events/launch.h"
#include "events/script.h"
#include "events/system.h"
#include "events/task.h"
#include "platform/guarded.h"
#include "testkit/fake_path.h"

namespace {

using namespace events_test;

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    events::AgentIsServer = false;
    auto table = echoTable();
    // Read at each task, so a test can change the limits between its tasks.
    table["rmm"]["command"] = [this](events::EventNamespace& ns, const events::EventMessage& m) {
      return events::Command(ns, m, limits_.get());
    };
    table["rmm"]["script"] = events::Script;
    table["rmm"]["system"] = events::System;
    table["rmm"]["anydesk"] = events::Anydesk;
    table["rmm"]["report"] = events::Launch([this](std::chrono::system_clock::time_point t) {
      std::lock_guard lock(mutex_);
      runs_.push_back(t);
    });
    table["rmm"]["config"] = events::Launch(
        [](std::chrono::system_clock::time_point) { throw std::runtime_error("no config"); });
    h_.ready(table);
  }
  void TearDown() override { events::AgentIsServer = false; }

  // The last field of the answer to a "command" task with `body`, after
  // checking the rest of the frame and the error flag.
  std::string command(const std::string& body, bool wantError = false) {
    const auto answer = h_.ask("$9;rmm;;command;0;0;" + body).payload;
    const std::string head = std::string("$9;rmm;;command;") + (wantError ? "1" : "0") + ";0;";
    EXPECT_EQ(answer.substr(0, head.size()), head) << answer;
    return answer.size() >= head.size() ? answer.substr(head.size()) : "";
  }

  platform::Guarded<events::CommandLimits> limits_;
  Harness h_;
  std::mutex mutex_;
  std::vector<std::chrono::system_clock::time_point> runs_;
};

TEST_F(Handlers, CommandRunsTheWholeDataInTheShell) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"words reach the command", R"({"data":"echo hello world"})", "hello world\n"},
      {"quoting is the shell's", R"({"data":"printf '%s|' a 'b c'"})", "a|b c|"},
      {"leading space", R"({"data":" echo hi"})", "hi\n"},
      {"output and error in the order written",
       R"({"data":"printf out; printf err >&2; printf more"})", "outerrmore"},
      {"empty standard input", R"({"data":"cat; echo done"})", "done\n"},
      {"exit status appended", R"({"data":"printf partial; exit 3"})", "partialexit status 3"},
      {"false", R"({"data":"false"})", "exit status 1"},
      {"killed by a signal", R"({"data":"kill -KILL $$"})", "signal: killed"},
      {"empty data", R"({"data":""})", ""},
      {"no data", "{}", ""},
      {"body with semicolons", R"({"data":"echo a; echo b"})", "a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command(c.body), c.want);
  }
}

TEST_F(Handlers, CommandReportsACrashWithItsSignalName) {
  const std::string out = command(R"({"data":"ulimit -c 0; kill -SEGV $$"})");
  EXPECT_EQ(out, "signal: segmentation fault");
}

TEST_F(Handlers, CommandWithoutShellAnswersTheStartError) {
  testkit::FakePath onlyFakes(/*keepSystemPath=*/false);
  EXPECT_EQ(command(R"({"data":"true"})"), "exec: \"sh\": executable file not found in $PATH");
}

// A task must not inherit the agent's descriptors: with the event channel's
// socket, a daemon started by a task would keep the connection alive after
// the agent closed it, and could write onto it.
TEST_F(Handlers, CommandSeesOnlyStandardDescriptors) {
  EXPECT_EQ(command(R"({"data":"ls /proc/$$/fd; :"})"), "0\n1\n2\n");
}

// A task that never ends, or prints without end, must neither hold the
// channel for good nor grow the agent's memory: it is killed at the time
// limit with its whole process group, its output is capped, and the channel
// serves the next event.
TEST_F(Handlers, CommandTimeLimitAndOutputCap) {
  events::CommandLimits limits;
  limits.timeout = 300ms;
  limits.outputLimit = 4096;
  limits.afterExitGrace = 100ms;
  limits_.set(limits);

  std::string y;
  for (int i = 0; i < 2048; ++i) y += "y\n";
  const std::string flood = command(R"({"data":"yes"})");
  ASSERT_GE(flood.size(), y.size());
  EXPECT_EQ(flood.substr(0, y.size()), y);
  EXPECT_NE(flood.find("more bytes of output left out: the answer keeps the first 4096]\n"),
            std::string::npos);
  EXPECT_TRUE(flood.ends_with("signal: killed")) << flood.substr(y.size());

  // The sleeping child is in the task's group, so it dies with it and its
  // copy of the output pipe closes too.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(command(R"({"data":"echo before; sleep 30 & sleep 30"})"), "before\nsignal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  limits.outputLimit = 1000;
  limits.timeout = 20s;
  limits_.set(limits);
  std::string capped(1000, 'y');
  EXPECT_EQ(command(R"({"data":"head -c 5000 /dev/zero | tr '\\0' y"})"),
            capped + "\n[4000 more bytes of output left out: the answer keeps the first 1000]\n");
  h_.expectAlive();
}

// sh ends but leaves a daemon holding the output pipe: the answer comes once
// sh has ended and the short grace is over, not when the daemon ends.
TEST_F(Handlers, CommandAnswersWhenShEndsEvenIfABackgroundJobHoldsTheOutput) {
  events::CommandLimits limits;
  limits.afterExitGrace = 100ms;
  limits_.set(limits);
  const auto start = std::chrono::steady_clock::now();
  const std::string out = command(R"({"data":"sleep 30 & echo $!"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const int pid = std::atoi(out.c_str());
  ASSERT_GT(pid, 0) << out;
  ::kill(pid, SIGKILL);
}

TEST_F(Handlers, CommandDeclinesWhatIsNotForThisHost) {
  for (const std::string body : {"", "not json", "[]", R"({"data":5})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(command(body, /*wantError=*/true), "execution not needed");
  }
  const std::string serverOnly = R"({"data":"echo ran","server_only":true})";
  EXPECT_EQ(command(serverOnly, true), "execution not needed");
  events::AgentIsServer = true;
  EXPECT_EQ(command(serverOnly), "ran\n");
}

TEST_F(Handlers, FixedAnswers) {
  for (const std::string body : {"", "{}", "junk;;"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(h_.ask("$s;rmm;;script;0;0;" + body).payload,
              "$s;rmm;;script;0;0;Not implemented on this version");
    EXPECT_EQ(h_.ask("$y;rmm;;system;0;0;" + body).payload,
              "$y;rmm;;system;0;0;Not implemented on this version");
    EXPECT_EQ(h_.ask("$a;rmm;;anydesk;0;0;" + body).payload,
              "$a;rmm;;anydesk;1;0;execution not needed");
  }
}

TEST_F(Handlers, LaunchRunsTheRoutineAtOnceAndNeverAnswers) {
  const auto before = std::chrono::system_clock::now();
  h_.server.sendText("$r;rmm;;report;0;0;ignored body");
  h_.expectNoAnswer();
  const auto after = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_GE(runs_[0], before);
  EXPECT_LE(runs_[0], after);
}

// A routine that throws is reported like any handler that throws: a failure
// answer with its text, and the reader goes on.
TEST_F(Handlers, ARoutineThatThrowsIsReportedLikeAnyHandler) {
  EXPECT_EQ(h_.ask("$c;rmm;;config;0;0;").payload, "$c;rmm;;config;1;0;no config");
  h_.expectAlive();
}

}  // namespace
