#include "platform/host/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "testkit/eventually.h"
#include "testkit/fake_path.h"
#include "testkit/log_recorder.h"
#include "testkit/proc_watch.h"
#include "testkit/temp_dir.h"

using namespace platform;

TEST(Process, CombinesOutputInOrderAndReportsExit) {
  auto out = runCombined("sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
  EXPECT_EQ(out.output, "one\ntwo\nthree\n");
  EXPECT_FALSE(out.success());
  EXPECT_EQ(out.failureText(), "exit status 3");
}

TEST(Process, SignalAndStartFailures) {
  auto killed = runCombined("sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(killed.failureText(), "signal: killed");

  auto missing = runCombined("no-such-program-xyz", {});
  ASSERT_FALSE(missing.started.ok());
  EXPECT_EQ(missing.failureText(),
            "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

TEST(Process, StdinIsEmptyAndWorkDirApplies) {
  testkit::TempDir dir;
  auto out = runCombined("sh", {"-c", "cat; pwd"}, dir.str());
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.output, dir.path().string() + "\n");
}

TEST(Process, FakeProgramsOnPathAreFound) {
  testkit::FakePath fake;
  fake.addRecorder("systemctl", "active\n", 0);
  auto out = runCombined("systemctl", {"is-active", "agent.service"});
  EXPECT_EQ(out.output, "active\n");
  EXPECT_EQ(fake.calls("systemctl"), "is-active agent.service\n");
}

// The output of a run that went well is dropped; a failure says how the
// program ended, followed by what it printed, so the cause reaches the log.
TEST(Process, RunQuietReportsOnlyFailuresWithTheirOutput) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> wantError;  // none: success
  } cases[] = {
      {"success, output dropped", "sh", {"-c", "echo fine; echo noise >&2"}, std::nullopt},
      {"exit status and output",
       "sh",
       {"-c", "echo bad; echo worse >&2; exit 4"},
       "exit status 4: bad\nworse\n"},
      {"exit status, no output", "sh", {"-c", "exit 1"}, "exit status 1"},
      {"signal", "sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"no such program",
       "no-such-program-xyz",
       {},
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = runQuiet(c.program, c.args);
    ASSERT_EQ(st.ok(), !c.wantError.has_value());
    if (c.wantError) {
      EXPECT_EQ(st.error().message, *c.wantError);
    }
  }
}

// Descriptors the agent holds open without close-on-exec (a library's
// socket, say) must not reach a child.
TEST(Process, ChildGetsOnlyTheStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  auto out = runCombined("sh", {"-c", "ls /proc/$$/fd; :"});
  ::close(leaked);
  EXPECT_EQ(out.output, "0\n1\n2\n");
}

// Running as root from a user's directory, an empty PATH element must not
// mean "the working directory": a planted program there is never run.
TEST(Process, EmptyPathElementsNeverMeanTheWorkingDirectory) {
  testkit::TempDir cwd;
  cwd.write("planted", "#!/bin/sh\necho planted\n", std::filesystem::perms::owner_all);
  const std::string oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  struct Case {
    const char* name;
    std::optional<std::string> path;
  } cases[] = {
      {"leading colon", ":/usr/bin:/bin"},
      {"trailing colon", "/usr/bin:/bin:"},
      {"double colon", "/usr/bin::/bin"},
      {"empty", ""},
      {"only colons", ":::"},
      {"unset", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path) {
      setenv("PATH", c.path->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    EXPECT_FALSE(lookPath("planted").ok());
    // The standard directories stand in for a missing PATH.
    auto sh = lookPath("sh");
    ASSERT_TRUE(sh.ok()) << sh.error().message;
    EXPECT_NE(*sh, "./sh");
  }
  if (old) setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(oldCwd);
}

TEST(Process, SignalNamesAreTheSystemsDescriptions) {
  struct Case {
    int sig;
    const char* want;
  } cases[] = {
      {SIGKILL, "killed"},
      {SIGSEGV, "segmentation fault"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGSYS, "bad system call"},
      {SIGSTKFLT, "stack fault"},
      {SIGPWR, "power failure"},
      {SIGRTMIN + 1, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signalName(c.sig), c.want ? c.want : "signal " + std::to_string(c.sig)) << c.sig;
  }
  auto cpu = runCombined("sh", {"-c", "kill -XCPU $$"});
  EXPECT_TRUE(cpu.failureText().starts_with("signal: CPU time limit exceeded"))
      << cpu.failureText();
}

// As the agent ends, the probes it runs end with it (their background
// children too); a task the server asked for is left to finish.
TEST(Process, RunsMarkedToEndWithTheAgentAreKilledAsItEnds) {
  testkit::TempDir dir;
  const auto probePids = dir.path() / "probe";
  const auto taskPids = dir.path() / "task";
  const auto run = [](const std::filesystem::path& pids, bool endWithAgent) {
    RunLimits limits;
    limits.timeout = std::chrono::seconds(60);
    limits.ownProcessGroup = true;
    limits.endWithAgent = endWithAgent;
    const std::string script = "sleep 60 & echo $! > '" + pids.string() + ".tmp'; echo $$ >> '" +
                               pids.string() + ".tmp'; mv '" + pids.string() + ".tmp' '" +
                               pids.string() + "'; wait";
    return std::async(std::launch::async, [script, limits] {
      return runCombined("sh", {"-c", script}, limits);
    });
  };
  auto probe = run(probePids, true);
  auto task = run(taskPids, false);
  ASSERT_TRUE(testkit::eventually(
      [&] { return std::filesystem::exists(probePids) && std::filesystem::exists(taskPids); },
      std::chrono::seconds(10)));

  endRunningGroups();
  ASSERT_EQ(probe.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto outcome = probe.get();
  EXPECT_EQ(outcome.failureText(), "signal: killed");
  EXPECT_FALSE(outcome.timedOut);
  std::ifstream probeList(probePids);
  for (int pid; probeList >> pid;) {
    EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(pid); })) << pid;
  }

  EXPECT_EQ(task.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::ifstream taskList(taskPids);
  int taskBackground = 0, taskShell = 0;
  taskList >> taskBackground >> taskShell;
  EXPECT_FALSE(testkit::processEnded(taskShell));
  ::kill(-taskShell, SIGKILL);
  EXPECT_EQ(task.get().failureText(), "signal: killed");
}

// The time limit kills what the program started as well, when it runs in a
// group of its own, and the outcome says so.
TEST(Process, TimeLimitKillsTheWholeGroup) {
  RunLimits limits;
  // Long enough for sh to start the sleep and print its pid on a loaded
  // machine: the pid is read from the output.
  limits.timeout = std::chrono::seconds(1);
  limits.ownProcessGroup = true;
  auto out = runCombined("sh", {"-c", "sleep 30 & echo $!; wait"}, limits);
  EXPECT_TRUE(out.timedOut);
  EXPECT_EQ(out.failureText(), "signal: killed");
  const int bg = std::atoi(out.output.c_str());
  ASSERT_GT(bg, 0);
  // The background sleep was in the group: it is gone (or a zombie of init's
  // for a moment).
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(bg); }));
}

// When poll itself fails, the run can no longer watch the program: it ends
// it and reaps it rather than return with it running. poll fails with
// EINVAL once it is given more descriptors than RLIMIT_NOFILE allows, so
// the program lowers its parent's limit to zero, then prints (which wakes
// the parent into its next poll) and sleeps on. It lowers the limit only once
// the parent waits in poll: under load the parent may still be starting the
// program, and a limit of zero there fails other calls, not poll.
TEST(Process, APollFailureKillsAndReapsTheProgram) {
#ifdef SYS_poll
  const std::string pollCall = std::to_string(SYS_poll);
#else
  const std::string pollCall = std::to_string(SYS_ppoll);
#endif
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ProcessOutcome out;
  {
    // Put back as soon as the run is over: nothing in this process may open
    // a descriptor before that.
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{before};
    out = runCombined("sh",
                      {"-c", "until [ \"$(cut -d' ' -f1 /proc/$PPID/syscall)\" = " + pollCall +
                                 " ]; do :; done; "
                                 "prlimit --pid $PPID --nofile=0: && echo $$ && exec sleep 30"});
  }
  const int pid = std::atoi(out.output.c_str());
  ASSERT_GT(pid, 0) << out.output << out.failureText();
  const bool running = ::kill(pid, 0) == 0;
  if (running) ::kill(pid, SIGKILL);
  EXPECT_FALSE(running) << "left running";
  EXPECT_EQ(errno, ESRCH) << "not reaped";
  EXPECT_EQ(out.failureText(), "signal: killed");
  EXPECT_FALSE(out.timedOut);
}
