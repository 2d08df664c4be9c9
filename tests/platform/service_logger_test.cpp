/*
 * Checks the loggers by reading back what they wrote: a bound datagram socket in a temp dir takes
 * the system log's place, and a temporary file the console's. The socket must be bound before
 * makeSystemLogger gets its path, since creation fails when nothing is there. A lost entry shows
 * up in the ErrorQueue passed at creation, so the tests pop that queue to see failures. The last
 * test covers how a process decides whether it runs interactively.
 */
#include "platform/service/service_logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "testkit/log_recorder.h"
#include "testkit/pattern.h"
#include "testkit/temp_dir.h"

using namespace platform;

namespace {

// A Unix datagram socket standing in for the system log.
class FakeSyslog {
 public:
  explicit FakeSyslog(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // bind() creates the socket file and fails when the path already exists, so a test that binds
    // the same path twice must unlink it in between.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // An entry that never comes fails the test rather than hanging it.
    const timeval wait{5, 0};
    EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  }
  ~FakeSyslog() { ::close(fd_); }
  std::string receive() {
    char buf[4096];
    // A datagram socket hands over one whole entry per call, so entries sent in a row do not run
    // together. A timeout gives -1, which becomes an empty string.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_;
};

// A debug entry is an info entry marked "[DEBUG] ", written only while the
// level is on, and the level follows each setting.
TEST(ServiceLogger, DebugEntriesFollowTheLevel) {
  testkit::LogRecorder log;
  log.debugOf("[CONFIG] ", "n=", 1);
  log.setDebug(true);
  log.debugOf("[CONFIG] ", "n=", 2);
  log.setDebug(false);
  log.debugOf("[CONFIG] ", "n=", 3);
  EXPECT_EQ(log.copy(), std::vector<std::string>{"I [DEBUG] [CONFIG] n=2"});
}

}  // namespace

TEST(ServiceLogger, SystemLogEntriesCarrySeverityTagAndPid) {
  testkit::TempDir dir;
  const std::string sock = (dir / "log").string();
  FakeSyslog syslog(sock);
  ErrorQueue errors;
  auto logger = makeSystemLogger("agent", errors, sock);
  ASSERT_TRUE(logger.ok()) << logger.error().message;

  (*logger)->info("[HEALTH] up");
  (*logger)->warning("careful");
  (*logger)->errorOf("[ERROR] ", Error("boom"));
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* severity;
    const char* text;
  } cases[] = {{"<6>", "[HEALTH] up"}, {"<4>", "careful"}, {"<3>", "[ERROR] boom"}};
  // The three entries wait in the socket in the order they were sent. The number in angle brackets
  // is syslog's facility times 8 plus severity: with facility 0, info is 6, warning 4 and error 3.
  for (const auto& c : cases) {
    const std::string got = syslog.receive();
    EXPECT_TRUE(testkit::fullMatch(got, std::string(c.severity) +
                                            "[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d "
                                            "agent\\[" +
                                            pid + "\\]: .*"))
        << got;
    // Compared as plain text, because the brackets in "[HEALTH]" would be a character class in the
    // pattern.
    EXPECT_TRUE(got.ends_with(std::string("]: ") + c.text)) << got;
  }
}

TEST(ServiceLogger, SystemLogMissingIsAnErrorAndLostSocketGoesToTheQueue) {
  testkit::TempDir dir;
  ErrorQueue errors;
  EXPECT_FALSE(makeSystemLogger("agent", errors, (dir / "absent").string()).ok());

  const std::string sock = (dir / "log").string();
  auto syslog = std::make_unique<FakeSyslog>(sock);
  auto logger = makeSystemLogger("agent", errors, sock);
  ASSERT_TRUE(logger.ok());
  // Both the receiver and its path go, so neither the open connection nor a new one can deliver
  // the entry.
  syslog.reset();
  ::unlink(sock.c_str());
  (*logger)->info("lost");
  EXPECT_NE(errors.pop().message.find(sock), std::string::npos);
}

// The syslog daemon restarting makes a new socket at the same path: the
// entries after that reach it, without an error of the logger's own.
TEST(ServiceLogger, SystemLogIsReconnectedWhenTheSocketComesBack) {
  testkit::TempDir dir;
  ErrorQueue errors;
  const std::string sock = (dir / "log").string();
  auto first = std::make_unique<FakeSyslog>(sock);
  auto logger = makeSystemLogger("agent", errors, sock);
  ASSERT_TRUE(logger.ok()) << logger.error().message;
  (*logger)->info("before");
  EXPECT_TRUE(first->receive().ends_with("]: before"));
  first.reset();
  ::unlink(sock.c_str());
  (*logger)->info("while gone");
  EXPECT_NE(errors.pop().message.find(sock), std::string::npos);

  FakeSyslog second(sock);
  (*logger)->info("back");
  // The first entry after the return must itself arrive, not be spent on finding the new socket.
  EXPECT_TRUE(second.receive().ends_with("]: back"));
  (*logger)->warning("still there");
  EXPECT_TRUE(second.receive().ends_with("]: still there"));
  // pop() waits for an entry: the marker comes first when the queue held none.
  ASSERT_TRUE(errors.push(Error("marker")));
  EXPECT_EQ(errors.pop().message, "marker");
}

// A full queue refuses the new entry and keeps the old ones: with room for 5, "0" to "4" go in,
// "sixth" is turned away and "0" still comes out first.
TEST(ServiceLogger, ErrorQueueDropsBeyondItsRoom) {
  ErrorQueue q(5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.push(Error(std::to_string(i))));
  EXPECT_FALSE(q.push(Error("sixth")));
  EXPECT_EQ(q.pop().message, "0");
}

TEST(ServiceLogger, ConsoleLinesHaveLevelAndTime) {
  std::FILE* f = std::tmpfile();
  auto logger = makeConsoleLogger(f);
  logger->info("hello");
  logger->warningOf("n=", 3);
  logger->error("bad");
  logger->info("ends with a newline\n");  // gets no second one
  logger->info("two\nlines");
  std::rewind(f);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_TRUE(testkit::fullMatch(std::string(buf, n),
                                 "I: \\d\\d:\\d\\d:\\d\\d hello\n"
                                 "W: \\d\\d:\\d\\d:\\d\\d n=3\n"
                                 "E: \\d\\d:\\d\\d:\\d\\d bad\n"
                                 "I: \\d\\d:\\d\\d:\\d\\d ends with a newline\n"
                                 "I: \\d\\d:\\d\\d:\\d\\d two\nlines\n"))
      << buf;
}

TEST(ServiceLogger, InteractivityRule) {
  const std::string ppid = std::to_string(::getppid());
  struct Case {
    const char* name;
    const char* cgroup;
    const char* parentComm;
    bool want;
  } cases[] = {
      {"container docker", "12:cpu:/docker/abc\n", "systemd", true},
      {"container lxc on line 6", "1\n2\n3\n4\n5\n6:/lxc/x\n", "systemd", true},
      {"lxc past line 6 ignored", "1\n2\n3\n4\n5\n6\n7:/lxc/x\n", "systemd", false},
      {"started by systemd", "0::/system.slice/agent.service\n", "systemd", false},
      {"started from a shell", "0::/user.slice\n", "bash", true},
  };
  for (const auto& c : cases) {
    testkit::TempDir proc;
    proc.write("1/cgroup", c.cgroup);
    // The parent is looked up by the test's real parent pid, so only the proc root is faked, not
    // the pid.
    proc.write(ppid + "/comm", std::string(c.parentComm) + "\n");
    EXPECT_EQ(isInteractive(proc.str()), c.want) << c.name;
  }
}
