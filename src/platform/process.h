#pragma once
// Running other programs. Programs are found through PATH and run directly,
// with an argument list and never through a shell unless the shell is the
// program asked for. Safe to call from any thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

struct ProcessOutcome {
  std::string output;              // standard output and error, in the order written
  std::optional<Error> startError; // set when the program could not be started
  int exitStatus = -1;             // valid when it exited
  int signal = 0;                  // non-zero when a signal ended it
  bool coreDumped = false;

  bool success() const { return !startError && signal == 0 && exitStatus == 0; }
  // "exit status 2", "signal: killed (core dumped)", or the start error;
  // empty on success.
  std::string failureText() const;
};

// The full path of `program` as PATH resolves it (a name with a "/" is taken
// as it is), or an error saying it is not found.
Result<std::string> lookPath(const std::string& program);

// Runs the program with empty standard input and waits for it without a time
// limit. `workDir` empty keeps the caller's working directory.
ProcessOutcome runCombined(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir = {});

// Runs and waits; the output is discarded. An error for a start failure or a
// non-zero status, carrying the output when there was some.
Status runQuiet(const std::string& program, const std::vector<std::string>& args);

// Starts the program in a session of its own and does not wait for it; it is
// reaped by init if it outlives us.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// Short lower-case name of a signal ("killed", "terminated", ...).
std::string signalName(int sig);

}  // namespace platform
