#pragma once
// The service's logger in its two forms:
//  - console: standard error, "I: ", "W: " or "E: ", the time of day as
//    hh:mm:ss, a space, the entry;
//  - system log: one datagram per entry to the local syslog socket, tagged
//    with the service name and process id, facility 0, severities 3/4/6.
// The console form is used when the process is interactive (see
// isInteractive). Errors of the logger itself (a syslog write that fails) go
// to an ErrorQueue that a drain thread prints, since they cannot be logged.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/result.h"
#include "platform/service/logger.h"

namespace platform {

// Bounded queue of the logger's own errors. push never blocks: when the queue
// is full the error is dropped, because a stuck drain must not stall every
// thread that logs. Any thread may push; one drain thread pops.
class ErrorQueue {
 public:
  explicit ErrorQueue(size_t capacity = 5) : capacity_(capacity) {}
  bool push(Error e);
  Error pop();  // blocks until an error is there

  // Runs `start` once, at the first push: most processes never see a
  // logger error, and a thread made for nothing costs each short command.
  void onFirstPush(std::function<void()> start);

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> items_;
  std::function<void()> start_;
  bool started_ = false;
};

// Arranges for a detached thread, made at the first error, that writes each
// queued error's text to `out`, as it is, without separator or newline, for
// the rest of the process.
void startErrorDrain(ErrorQueue& queue, std::FILE* out = stdout);

struct LoggerSeams {
  std::string procRoot = "/proc";
  std::string syslogSocket = "/dev/log";
};

// A container (docker or lxc in the first six lines of <proc>/1/cgroup), or a
// parent that is neither process 1 nor a process named "systemd", means a
// person or a script started us: log to the console.
bool isInteractive(const std::string& procRoot = "/proc");

std::unique_ptr<Logger> makeConsoleLogger(std::FILE* out = stderr);
Result<std::unique_ptr<Logger>> makeSystemLogger(const std::string& tag, ErrorQueue& errors,
                                                 const std::string& socketPath = "/dev/log");

// The form that fits this process.
Result<std::unique_ptr<Logger>> makeServiceLogger(const std::string& serviceName,
                                                  ErrorQueue& errors,
                                                  const LoggerSeams& seams = {});

}  // namespace platform
