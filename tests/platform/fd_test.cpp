#include "platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
};

std::atomic<int> gSignals{0};
void countSignal(int) { gSignals.fetch_add(1); }

}  // namespace

TEST(UniqueFd, ClosesOnceWhateverPathItTakes) {
  Pipe p;
  ::close(p.write);
  {
    platform::UniqueFd fd(p.read);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fd.get(), p.read);
  }
  EXPECT_FALSE(isOpen(p.read));

  Pipe q;
  platform::UniqueFd a(q.read);
  platform::UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_TRUE(isOpen(q.read));
  platform::UniqueFd c(q.write);
  c = std::move(b);  // c's own descriptor is closed, b's is taken over
  EXPECT_FALSE(isOpen(q.write));
  EXPECT_EQ(c.get(), q.read);
  EXPECT_EQ(c.close(), 0);
  EXPECT_FALSE(isOpen(q.read));
  EXPECT_EQ(c.close(), 0);  // nothing left to close
  EXPECT_FALSE(platform::UniqueFd().valid());
}

// A signal with a handler and no SA_RESTART interrupts a blocked write: it
// returns early with part of the data written, or with EINTR. The reader
// must still get every byte, in order.
TEST(WriteAll, ResumesAfterSignalsAndShortWrites) {
  struct sigaction sa {};
  sa.sa_handler = countSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  Pipe p;
  ::fcntl(p.write, F_SETPIPE_SZ, 4096);  // a small pipe makes the writer block often
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

  platform::Status result;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    result = platform::writeAll(p.write, data, "pipe");
    done = true;
  });
  const pthread_t writerThread = writer.native_handle();

  std::string got;
  char buf[1024];
  while (got.size() < data.size()) {
    if (!done) ::pthread_kill(writerThread, SIGUSR1);
    const ssize_t n = ::read(p.read, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(p.read);
  ::close(p.write);

  EXPECT_TRUE(result.ok()) << result->message;
  EXPECT_GT(gSignals.load(), 0);
  EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
}

TEST(WriteAll, FailureNamesThePathAndTheReason) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe closedReader;
  ::close(closedReader.read);
  Pipe readEnd;
  struct Case {
    const char* what;
    int fd;
    std::string want;
  } cases[] = {
      {"reader gone", closedReader.write, "write /run/x.sock: Broken pipe"},
      {"read-only descriptor", readEnd.read, "write /run/x.sock: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    const platform::Status st = platform::writeAll(c.fd, "data", "/run/x.sock");
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(platform::errorText(st.error()), c.want) << c.what;
  }
  EXPECT_TRUE(platform::writeAll(readEnd.write, "", "empty").ok()) << "nothing to write";
  ::close(closedReader.write);
  ::close(readEnd.read);
  ::close(readEnd.write);
}
