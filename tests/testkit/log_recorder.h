#pragma once
// A logger that keeps its entries for the test ("I text", "W text", "E text"),
// and a wait for a condition that other threads bring about.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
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

// Polls `pred` until it holds or `limit` passes; whether it held.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testkit
