#include "platform/service/service_logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/local_time.h"
#include "platform/thread_group.h"

namespace platform {

bool ErrorQueue::push(Error e) {
  std::function<void()> start;
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(e));
    if (!started_ && start_) {
      started_ = true;
      start = std::move(start_);
    }
  }
  if (start) start();
  cv_.notify_one();
  return true;
}

void ErrorQueue::onFirstPush(std::function<void()> start) {
  std::lock_guard lock(mu_);
  start_ = std::move(start);
}

Error ErrorQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !items_.empty(); });
  Error e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void startErrorDrain(ErrorQueue& queue, std::FILE* out) {
  // Lives as long as the process; a full pipe could block its write.
  queue.onFirstPush([&queue, out] {
    agentThreads().spawn(
        "log-drain",
        [&queue, out] {
          for (;;) {
            const std::string text = errorText(queue.pop());
            std::fwrite(text.data(), 1, text.size(), out);
            std::fflush(out);
          }
        },
        ThreadKind::Abandonable);
  });
}

bool isInteractive(const std::string& procRoot) {
  std::ifstream cgroup(procRoot + "/1/cgroup");
  std::string line;
  for (int i = 0; i < 6 && std::getline(cgroup, line); ++i) {
    if (line.find("docker") != std::string::npos || line.find("lxc") != std::string::npos) {
      return true;
    }
  }
  const pid_t parent = ::getppid();
  if (parent == 1) return false;
  std::ifstream comm(procRoot + "/" + std::to_string(parent) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name != "systemd";
}

namespace {

std::string clock(const char* format) { return localTimeText(std::time(nullptr), format); }

class ConsoleLogger final : public Logger {
 public:
  explicit ConsoleLogger(std::FILE* out) : out_(out) {}

 private:
  void write(LogLevel level, const std::string& text) override {
    const char* prefix = level == LogLevel::Info      ? "I: "
                         : level == LogLevel::Warning ? "W: "
                                                      : "E: ";
    // An entry that already ends with a newline gets no second one, so the
    // console shows the same lines as the system log.
    std::string line = prefix + clock("%H:%M:%S") + " " + text;
    if (!text.ends_with('\n')) line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  std::mutex mu_;
  std::FILE* out_;
};

Result<int> connectDatagram(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return Error("syslog socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return syscallError("socket for", path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = syscallError("connect to system log", path);
    ::close(fd);
    return e;
  }
  return fd;
}

// Facility 0 with the severity: 3 error, 4 warning, 6 info.
class SystemLogger final : public Logger {
 public:
  SystemLogger(std::string tag, std::string path, int fd, ErrorQueue& errors)
      : tag_(std::move(tag)), path_(std::move(path)), fd_(fd), errors_(errors) {}
  ~SystemLogger() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void write(LogLevel level, const std::string& text) override {
    const int severity = level == LogLevel::Info ? 6 : level == LogLevel::Warning ? 4 : 3;
    const std::string msg = "<" + std::to_string(severity) + ">" + clock("%b %e %H:%M:%S") + " " +
                            tag_ + "[" + std::to_string(::getpid()) + "]: " + text;
    std::lock_guard lock(mu_);
    if (send(msg)) return;
    // The syslog daemon may have restarted; reconnect once before giving up.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    auto fd = connectDatagram(path_);
    if (fd.ok()) {
      fd_ = *fd;
      if (send(msg)) return;
      errors_.push(syscallError("write to system log", path_));
      return;
    }
    errors_.push(fd.error());
  }
  bool send(const std::string& msg) {
    return fd_ >= 0 && ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) >= 0;
  }

  std::mutex mu_;
  std::string tag_;
  std::string path_;
  int fd_;
  ErrorQueue& errors_;
};

}  // namespace

std::unique_ptr<Logger> makeConsoleLogger(std::FILE* out) {
  return std::make_unique<ConsoleLogger>(out);
}

Result<std::unique_ptr<Logger>> makeSystemLogger(const std::string& tag, ErrorQueue& errors,
                                                 const std::string& socketPath) {
  auto fd = connectDatagram(socketPath);
  if (!fd) return fd.error();
  return std::unique_ptr<Logger>(std::make_unique<SystemLogger>(tag, socketPath, *fd, errors));
}

Result<std::unique_ptr<Logger>> makeServiceLogger(const std::string& serviceName,
                                                  ErrorQueue& errors, const LoggerSeams& seams) {
  if (isInteractive(seams.procRoot)) return makeConsoleLogger();
  return makeSystemLogger(serviceName, errors, seams.syslogSocket);
}

}  // namespace platform
