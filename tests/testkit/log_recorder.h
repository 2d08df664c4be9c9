#pragma once
// A logger that keeps its entries for the test ("I text", "W text", "E text").

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/logger.h"

namespace testkit {

// Any thread may log; the test reads a copy or a count.
struct LogRecorder : platform::Logger {
  std::mutex mutex;
  std::vector<std::string> lines;
  void write(platform::LogLevel level, const std::string& t) override {
    add((level == platform::LogLevel::Info      ? "I "
         : level == platform::LogLevel::Warning ? "W "
                                                : "E ") +
        t);
  }
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  int count(const std::string& line) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

}  // namespace testkit
