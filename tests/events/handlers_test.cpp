// The task handlers, served over a real connection the way the server uses
// them: a task frame in, the answer frame out.

#include <gtest/gtest.h>

#include <mutex>

#include "event_harness.h"
#include "events/anydesk.h"
#include "events/command.h"
#include "events/launch.h"
#include "events/script.h"
#include "events/system.h"
#include "events/task.h"
#include "testkit/fake_path.h"

namespace {

using namespace events_test;

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    events::AgentIsServer = false;
    auto table = echoTable();
    table["rmm"]["command"] = events::Command;
    table["rmm"]["script"] = events::Script;
    table["rmm"]["system"] = events::System;
    table["rmm"]["anydesk"] = events::anydesk::Anydesk;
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
  h_.server.sendText("$c;rmm;;config;0;0;");  // its routine throws
  h_.expectAlive();                           // and nothing else came back
  const auto after = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_GE(runs_[0], before);
  EXPECT_LE(runs_[0], after);
}

}  // namespace
