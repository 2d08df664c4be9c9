#pragma once
// Running the outside programs the probes read (dmidecode, lsblk, stat,
// who). A probe runs on the inventory routine's thread, so a program that
// never ends must not hold the routine: each run has a time limit and an
// output cap, and a time-out kills whatever the program started as well.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/result.h"

namespace inventory {

// How a probe's program may run and what its failures say. The hardware and
// the operating-system probes keep the limits below, which their entries
// were fixed with.
struct ProbeLimits {
  std::chrono::nanoseconds timeout;
  std::size_t outputLimit;
  // What output past outputLimit means.
  enum class Excess {
    Fails,  // an error: a cut table would read as a host with fewer devices
    IsCut,  // the start is kept: the parser only reads the start
  };
  Excess excess;
  // A failure's cause keeps at most this many bytes from the end of the
  // output, where a program says why it gave up.
  std::size_t causeBytes;
  // How a time-out reads: "timed out after 30s", or naming the program,
  // "stat: killed after running past its time limit of 10s".
  enum class TimeOutText { Plain, NamesProgram };
  TimeOutText timeOutText;
};

// dmidecode and lsblk: the largest table or device list a real host prints
// is well under a megabyte; 30 s lets a slow firmware read finish.
inline constexpr ProbeLimits kHardwareProbeLimits{
    .timeout = std::chrono::seconds(30),
    .outputLimit = 8u << 20,
    .excess = ProbeLimits::Excess::Fails,
    .causeBytes = 1024,
    .timeOutText = ProbeLimits::TimeOutText::Plain,
};

// stat and who answer in milliseconds with a few hundred bytes; ten seconds
// covers a loaded host or a slow file system and still ends a hung one.
inline constexpr ProbeLimits kOSProbeLimits{
    .timeout = std::chrono::seconds(10),
    .outputLimit = 64 * 1024,
    .excess = ProbeLimits::Excess::IsCut,
    .causeBytes = 64 * 1024,
    .timeOutText = ProbeLimits::TimeOutText::NamesProgram,
};

// Runs `program` found through PATH with `args` and returns standard output
// and error together. A start failure is the runner's error ("exec: ...");
// a non-zero status or a signal is its text ("exit status 1") with the end
// of the output as the cause; a time-out says so, with what killed it and
// the end of the output as the cause.
platform::Result<std::string> runProbe(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const ProbeLimits& limits);

}  // namespace inventory
