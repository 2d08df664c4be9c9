#pragma once
// A Logger that keeps its entries, for checking them byte for byte.

#include <string>
#include <vector>

#include "platform/service/logger.h"

struct RecordingLogger : platform::Logger {
  struct Entry {
    std::string level, text;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> entries;

 protected:
  void write(platform::LogLevel level, const std::string& text) override {
    const char* name = level == platform::LogLevel::Info      ? "info"
                       : level == platform::LogLevel::Warning ? "warning"
                                                              : "error";
    entries.push_back({name, text});
  }
};

inline std::ostream& operator<<(std::ostream& os, const RecordingLogger::Entry& e) {
  return os << e.level << ": \"" << e.text << "\"";
}
