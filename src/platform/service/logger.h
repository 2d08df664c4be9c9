#pragma once
// The service's logger: info, warning and error entries, each a finished
// text (build it with logText/formatText from platform/text_form.h), and
// debug entries, written as info entries marked "[DEBUG] " while the
// logger's debug level is on (the agent sets it from the configuration it
// publishes). Implementations serialise their writes; any thread may log.
//
// Every entry has the registered secrets masked (platform/log_secrets.h)
// before an implementation sees it: the masking is here, not in the callers,
// because the text of an entry often comes from elsewhere (a server's error
// answer, a program's output) and no caller can know what it holds.

#include <atomic>
#include <string>
#include <utility>

#include "platform/log_secrets.h"
#include "platform/text_form.h"

namespace platform {

enum class LogLevel { Info, Warning, Error };

class Logger {
 public:
  virtual ~Logger() = default;
  void info(const std::string& text) { entry(LogLevel::Info, text); }
  void warning(const std::string& text) { entry(LogLevel::Warning, text); }
  void error(const std::string& text) { entry(LogLevel::Error, text); }

  // Entries built from parts by the joining rule of logText.
  template <typename... Parts>
  void infoOf(const Parts&... parts) {
    info(logText(parts...));
  }
  template <typename... Parts>
  void warningOf(const Parts&... parts) {
    warning(logText(parts...));
  }
  template <typename... Parts>
  void errorOf(const Parts&... parts) {
    error(logText(parts...));
  }

  // The debug level: off until set. Whoever replaces a logger hands its
  // level on.
  void setDebug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  bool debugOn() const { return debug_.load(std::memory_order_relaxed); }
  // An info entry "[DEBUG] " followed by the parts, with debug on; nothing,
  // not even the joining of the parts, with debug off.
  template <typename... Parts>
  void debugOf(const Parts&... parts) {
    if (debugOn()) info(logText("[DEBUG] ", parts...));
  }

 protected:
  // Writes one entry whose secrets are already masked.
  virtual void write(LogLevel level, const std::string& text) = 0;

 private:
  void entry(LogLevel level, const std::string& text) {
    if (!anyLogSecrets()) return write(level, text);
    write(level, maskSecrets(text));
  }

  std::atomic<bool> debug_{false};
};

}  // namespace platform
