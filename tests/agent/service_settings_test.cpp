// The timing knobs the service reads from its environment, and what a value
// that is not a usable duration does: a warning, and the default kept.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "agent/service.h"
#include "agent/vars.h"
#include "platform/service/logger.h"
#include "testkit/log_recorder.h"

namespace {

using namespace std::chrono_literals;

TEST(ServiceSettings, ReadyDelayFromTheEnvironment) {
  // Read from a default-constructed ProgramSettings, so the rows follow a changed default; the
  // warning text expected below spells out 15s and does not.
  const auto standard = agent::ProgramSettings{}.readyDelay;
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
    bool warned;
  } cases[] = {
      {"unset", nullptr, standard, false},
      {"empty", "", standard, false},
      {"a duration", "250ms", 250ms, false},
      {"none at all", "0s", 0s, false},
      {"not a duration", "soon", standard, true},
      {"a number without its unit", "100", standard, true},
      {"negative", "-1s", standard, true},
  };
  for (const auto& c : cases) {
    auto logger = std::make_unique<testkit::LogRecorder>();
    // Ownership moves to the service logger on the next line, so this raw pointer is kept to read
    // the row's lines.
    testkit::LogRecorder* log = logger.get();
    agent::setServiceLogger(std::move(logger));
    // Any other variable reads as unset, whatever the real environment holds.
    auto getenv = [&](const char* name) -> const char* {
      return std::string(name) == agent::kReadyDelayVariable ? c.value : nullptr;
    };
    const agent::ProgramSettings settings = agent::serviceProgramSettings(getenv);
    EXPECT_EQ(settings.readyDelay, c.want) << c.name;
    const auto lines = log->copy();
    if (c.warned) {
      // Fatal, because lines[0] is read next.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // Appending c.value needs a non-null pointer, so a row that expects a warning must carry a
      // value.
      EXPECT_EQ(lines[0], std::string("W [WEBSOCKET] ignoring TARVELO_READY_DELAY='") + c.value +
                              "': not a duration such as 1s; \"ready\" keeps its 15s delay")
          << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    }
  }
  agent::setServiceLogger(platform::makeConsoleLogger());
}

}  // namespace
