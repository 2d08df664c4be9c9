#pragma once
// Running other programs. Programs are found through PATH and run directly,
// with an argument list and never through a shell unless the shell is the
// program asked for. Safe to call from any thread.

#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

struct ProcessOutcome {
  std::string output;   // standard output and error, in the order written
  Status started;       // the error when the program could not be started or waited for
  int exitStatus = -1;  // valid when it exited
  int signal = 0;       // non-zero when a signal ended it
  bool coreDumped = false;
  bool timedOut = false;    // the time limit ran out and the group was killed
  size_t droppedBytes = 0;  // output beyond the limit, read and thrown away

  bool success() const { return started.ok() && signal == 0 && exitStatus == 0; }
  // "exit status 2", "signal: killed (core dumped)", or the start error;
  // empty on success.
  std::string failureText() const;
};

// The full path of `program` as PATH resolves it (a name with a "/" is taken
// as it is), or an error saying it is not found.
Result<std::string> lookPath(const std::string& program);

// Limits of one run. The defaults wait as long as the program takes and keep
// all it prints.
struct RunLimits {
  std::string workDir;  // empty keeps the caller's working directory
  // After this the program's whole process group gets SIGKILL; zero: none.
  std::chrono::nanoseconds timeout{0};
  // Output kept; the rest is read (so the program never blocks on a full
  // pipe) and counted in droppedBytes. Zero: no limit.
  size_t outputLimit = 0;
  // Once the program itself has ended, how long to go on reading output that
  // something it left running in the background may still hold open.
  std::chrono::nanoseconds afterExitGrace = std::chrono::seconds(1);
  // Run it as the leader of a process group of its own, so a time-out ends
  // everything it started too.
  bool ownProcessGroup = false;
  // With ownProcessGroup: the group is killed when the agent's process ends
  // (endRunningGroups), as the probes' output is of no use to anyone then.
  // Tasks the server asked for are not marked: a task may be what stops or
  // restarts the agent.
  bool endWithAgent = false;
};

// Runs the program with empty standard input and waits for it to end, then
// reads what is left of its output until the output closes or the grace
// period after its end runs out. The child gets no descriptor of ours but
// 0, 1 and 2.
ProcessOutcome runCombined(const std::string& program, const std::vector<std::string>& args,
                           const RunLimits& limits);
ProcessOutcome runCombined(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir = {});

// SIGKILLs the process group of every run under way that asked for it
// (RunLimits::endWithAgent). Called as the process ends; safe from any
// thread.
void endRunningGroups();

// Runs and waits; the output is discarded. An error for a start failure or a
// non-zero status, carrying the output when there was some.
Status runQuiet(const std::string& program, const std::vector<std::string>& args);

// Starts the program in a session of its own and does not wait for it; it is
// reaped by init if it outlives us.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// The system's description of a signal, lower-case but for "CPU" ("killed",
// "CPU time limit exceeded", "bad system call", ...), or "signal N" for one
// without a description.
std::string signalName(int sig);

}  // namespace platform
