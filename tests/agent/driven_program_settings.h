#pragma once
// The Program's settings for a test that drives it on a manual clock: no
// delay before the routines start again, a health check every 10 s of that
// clock, the slow period and the ready delay an hour away (a test reaches
// them only on purpose), and waits on the channel short enough to fail a
// test rather than hang it.

#include <chrono>

#include "agent/program.h"
#include "platform/clock.h"

namespace agent_test {

inline agent::ProgramSettings drivenProgramSettings(const platform::Clock& clock) {
  using namespace std::chrono_literals;
  agent::ProgramSettings s;
  s.clock = &clock;
  s.restartJitter = 0s;
  s.healthPeriod = 10s;
  s.slowHealthPeriod = 1h;
  s.readyDelay = 1h;
  s.handshakeTimeout = 5s;
  s.answerWait = 5s;
  return s;
}

}  // namespace agent_test
