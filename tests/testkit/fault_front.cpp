/*
 * Stands between a client and a loopback server and, request by request, relays, answers, stalls
 * or drops the connection as the test's plan decides. The accept thread owns the listening socket
 * and starts one serve thread per connection, which reads the request head, asks the plan and
 * carries out the action. Other threads never write to a client themselves: they mark and shut
 * down sockets under the State mutex, or queue jobs that the serve thread runs between two
 * WebSocket frames. Where both locks are needed, the State mutex is taken before a connection's
 * jobMutex.
 */
#include "testkit/fault_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testkit/ws_server.h"

namespace testkit {

namespace {

using namespace std::chrono_literals;

// Every wait polls in slices this long, so a drop or the destructor is
// noticed without a wake-up channel of its own.
constexpr int kSliceMs = 50;

// Binds on loopback but does not listen; port 0 lets the system choose. A port in that state
// refuses connections yet stays reserved, which the down state relies on.
int boundSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port comes back after going down while the old connections linger
  // in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of header `name` in a request head, "" when absent.
std::string headerValue(const std::string& head, const std::string& name) {
  // Lower-casing keeps the length, so offsets found in this copy also hold in `head`, from which
  // the value is taken with its case intact.
  const std::string lowHead = lower(head);
  // The leading line break makes a name match only at the start of a line, so "Key" is not found
  // inside "Sec-WebSocket-Key".
  const std::string key = "\r\n" + lower(name) + ":";
  const auto at = lowHead.find(key);
  if (at == std::string::npos) return {};
  auto start = at + key.size();
  const auto end = head.find("\r\n", start);
  while (start < end && (head[start] == ' ' || head[start] == '\t')) ++start;
  std::string value = head.substr(start, end - start);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return value;
}

// The length of the whole frame at the front of `buf`, or 0 while its header
// or payload is still incomplete.
std::size_t wholeFrame(const std::string& buf) {
  if (buf.size() < 2) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  std::size_t header = 2;
  // The low 7 bits are the length itself up to 125; 126 and 127 announce a 2-byte or 8-byte
  // big-endian length instead. The bytes 81 7e 01 00 give a header of 4 and a payload of 256, so
  // the frame is whole at 260 bytes.
  uint64_t length = p[1] & 0x7f;
  if (length == 126) {
    header = 4;
    if (buf.size() < header) return 0;
    length = (uint64_t{p[2]} << 8) | p[3];
  } else if (length == 127) {
    header = 10;
    if (buf.size() < header) return 0;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
  }
  // A masked frame carries a 4-byte key between its length and its payload.
  if ((p[1] & 0x80) != 0) header += 4;
  // The header is subtracted from the buffer size rather than added to the length, since a 64-bit
  // length near its maximum would wrap around.
  if (buf.size() < header || buf.size() - header < length) return 0;
  return header + static_cast<std::size_t>(length);
}

}  // namespace

FrontAction passThrough() { return {}; }

FrontAction answerWith(std::string bytes) {
  FrontAction a;
  a.kind = FrontAction::Kind::Answer;
  a.bytes = std::move(bytes);
  return a;
}

// Promises a body of 1000000000 bytes that then comes one byte about every 50 ms, so the client
// keeps receiving data without reaching the end. Each line in `headers` must bring its own line
// break.
FrontAction endlessBody(const std::string& statusLine, const std::string& headers) {
  FrontAction a = answerWith("HTTP/1.1 " + statusLine + "\r\n" + headers +
                             "Content-Length: 1000000000\r\n\r\n");
  a.trickle = true;
  return a;
}

FrontAction neverAnswer() {
  FrontAction a;
  a.kind = FrontAction::Kind::Hold;
  return a;
}

FrontAction dropConnection() {
  FrontAction a;
  a.kind = FrontAction::Kind::Drop;
  return a;
}

// The client sees a completed WebSocket handshake and then nothing: its frames are read and
// discarded, and no pong or close comes back.
FrontAction silentUpgrade() {
  FrontAction a;
  a.kind = FrontAction::Kind::SilentUpgrade;
  return a;
}

// One client connection, shared by its serve thread, the State's set and whoever queues a job.
// `upstream` changes under the State mutex, because dropAll reads it from other threads.
struct FaultFront::Conn {
  int client = -1;
  int upstream = -1;
  std::atomic<bool> dropped{false};
  // Set under jobMutex, since runOnChannels reads it from other threads; the serve thread is the
  // sole writer and may read it without the lock.
  bool channel = false;  // this connection's thread only
  std::mutex jobMutex;
  // Each promise is fulfilled once, either with the job's result or with false when the connection
  // ends.
  std::deque<std::pair<std::function<bool(Conn&)>, std::promise<bool>>> jobs;
  std::atomic<bool> ended{false};
};

struct FaultFront::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  // `wantDown` is what setDown asks for and `down` is what the accept thread has carried out;
  // setDown waits for the two to agree.
  bool wantDown = false;
  bool down = false;
  int listenFd = -1;
  FrontPlan plan;
  std::set<std::shared_ptr<Conn>> conns;
  std::vector<std::pair<FrontRequest, FrontAction::Kind>> seen;
  std::list<std::thread> threads;
  std::thread acceptThread;
};

FaultFront::FaultFront(uint16_t upstreamPort)
    : state_(std::make_shared<State>()), upstreamPort_(upstreamPort) {
  const int fd = boundSocket(0);
  if (fd < 0 || ::listen(fd, 64) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("fault front: " + why);
  }
  state_->listenFd = fd;
  port_ = portOf(fd);
  state_->acceptThread = std::thread([this] { acceptLoop(); });
}

FaultFront::~FaultFront() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  // `stop` is already set, so a connection accepted after this call still ends: its thread sees
  // the flag at its next check.
  dropAll();
  state_->acceptThread.join();
  // No thread is added once the accept thread has ended.
  for (auto& t : state_->threads) t.join();
  if (state_->listenFd >= 0) ::close(state_->listenFd);
}

std::string FaultFront::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultFront::setPlan(FrontPlan plan) {
  std::lock_guard lock(state_->mutex);
  state_->plan = std::move(plan);
}

void FaultFront::setDown(bool down) {
  {
    std::unique_lock lock(state_->mutex);
    state_->wantDown = down;
    state_->changed.wait(lock, [&] { return state_->down == down || state_->stop; });
  }
  // The accept thread registers a connection before it looks at `wantDown` again, so once `down`
  // is set every accepted connection is in the set and gets dropped here.
  if (down) dropAll();
}

void FaultFront::dropAll() {
  std::lock_guard lock(state_->mutex);
  for (const auto& c : state_->conns) {
    c->dropped = true;
    // Wakes the connection's thread; only that thread closes the descriptors,
    // under this mutex, so they are still these connections' own.
    ::shutdown(c->client, SHUT_RDWR);
    if (c->upstream >= 0) ::shutdown(c->upstream, SHUT_RDWR);
  }
}

int FaultFront::seen(const std::string& method, const std::string& targetPrefix) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::count_if(state_->seen.begin(), state_->seen.end(), [&](auto& s) {
    return s.first.method == method && s.first.target.starts_with(targetPrefix);
  }));
}

int FaultFront::seen(const std::string& method, const std::string& targetPrefix,
                     FrontAction::Kind kind) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::count_if(state_->seen.begin(), state_->seen.end(), [&](auto& s) {
    return s.first.method == method && s.first.target.starts_with(targetPrefix) && s.second == kind;
  }));
}

void FaultFront::acceptLoop() {
  auto& s = *state_;
  for (;;) {
    int fd;
    {
      std::unique_lock lock(s.mutex);
      if (s.stop) break;
      if (s.wantDown != s.down) {
        // Only this thread opens and closes the listening socket, so it is
        // never closed under its own poll.
        ::close(s.listenFd);
        // Bound again even when going down, but then without listen: connections are refused while
        // no other program can take the port.
        s.listenFd = boundSocket(port_);
        if (!s.wantDown && s.listenFd >= 0) ::listen(s.listenFd, 64);
        s.down = s.wantDown;
        s.changed.notify_all();
      }
      if (s.down) {
        // Nothing signals a new `wantDown`, so the wait simply runs out and the loop looks again,
        // at most about one slice later.
        s.changed.wait_for(lock, std::chrono::milliseconds(kSliceMs));
        continue;
      }
      fd = s.listenFd;
    }
    pollfd p{fd, POLLIN, 0};
    // Polled without the mutex, so setPlan, dropAll and the serve threads are not held up during
    // the slice.
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->client = client;
    std::lock_guard lock(s.mutex);
    s.conns.insert(conn);
    s.threads.emplace_back([this, conn] { serve(conn); });
  }
}

namespace {

// Takes the State mutex, so it must not be called with that mutex held; this goes for toClient and
// for queued jobs too.
bool stopped(const std::shared_ptr<FaultFront::State>& s, const FaultFront::Conn& c) {
  if (c.dropped) return true;
  std::lock_guard lock(s->mutex);
  return s->stop;
}

// Writes all of `data` to the client, meanwhile passing whatever the client
// sends on to the upstream (or dropping it when there is none), so neither
// side can block the other. False when the client left or the connection
// was dropped.
bool toClient(const std::shared_ptr<FaultFront::State>& s, FaultFront::Conn& c, const char* data,
              std::size_t size) {
  char buf[65536];
  while (size > 0) {
    if (stopped(s, c)) return false;
    pollfd p{c.client, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    if ((p.revents & POLLIN) != 0) {
      const ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (c.upstream >= 0 &&
          ::send(c.upstream, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        return false;
      }
    }
    if ((p.revents & (POLLERR | POLLHUP)) != 0 && (p.revents & POLLOUT) == 0) return false;
    if ((p.revents & POLLOUT) != 0) {
      // A writable socket may have room for only part of `size`. MSG_DONTWAIT takes what fits and
      // returns, so the loop can go on reading the client and checking for a drop.
      const ssize_t n = ::send(c.client, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      }
    }
  }
  return true;
}

bool toClient(const std::shared_ptr<FaultFront::State>& s, FaultFront::Conn& c,
              const std::string& data) {
  return toClient(s, c, data.data(), data.size());
}

// Reads and drops what the client sends until it leaves or the connection
// is dropped.
void untilClientLeaves(const std::shared_ptr<FaultFront::State>& s, FaultFront::Conn& c) {
  char buf[4096];
  while (!stopped(s, c)) {
    pollfd p{c.client, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    if (::recv(c.client, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace

// Runs one connection from its first byte to the closing of its descriptors. The plan is asked
// once, for the first request head; under Pass whatever follows is relayed without being parsed as
// further requests.
void FaultFront::serve(std::shared_ptr<Conn> conn) {
  auto& c = *conn;
  const auto s = state_;
  // The request head, and whatever of the body came with it.
  std::string head;
  char buf[65536];
  bool gotHead = false;
  // A client that sends 65536 bytes without a blank line gets no answer; its connection is closed.
  while (!stopped(s, c) && head.size() < 65536) {
    pollfd p{c.client, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    const ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos) {
      gotHead = true;
      break;
    }
  }

  if (gotHead) {
    FrontRequest req;
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // offset 4.
    req.target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.upgrade = lower(headerValue(head, "Upgrade")) == "websocket";
    FrontPlan plan;
    {
      std::lock_guard lock(s->mutex);
      plan = s->plan;
    }
    // The plan is called on a copy and without the mutex, so it may block or call seen() without
    // stalling the others. Connections run in parallel, so it can be entered by several threads at
    // once.
    const FrontAction action = plan ? plan(req) : passThrough();
    {
      std::lock_guard lock(s->mutex);
      // Noted before the action starts, so a request that is held or dropped is counted too.
      s->seen.emplace_back(req, action.kind);
    }

    switch (action.kind) {
      case FrontAction::Kind::Answer:
        if (toClient(s, c, action.bytes)) {
          if (action.trickle) {
            while (toClient(s, c, "x", 1)) std::this_thread::sleep_for(50ms);
          }
        }
        break;
      case FrontAction::Kind::Hold: untilClientLeaves(s, c); break;
      case FrontAction::Kind::Drop: break;
      case FrontAction::Kind::SilentUpgrade:
        if (toClient(s, c,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                         webSocketAcceptKey(headerValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n")) {
          untilClientLeaves(s, c);
        }
        break;
      case FrontAction::Kind::Pass: {
        const int up = connectLoopback(upstreamPort_);
        {
          std::lock_guard lock(s->mutex);
          c.upstream = up;
          // A dropAll that ran before `upstream` was stored could not shut it down, so that is
          // made up for here.
          if (c.dropped && up >= 0) ::shutdown(up, SHUT_RDWR);
        }
        // The head goes on unchanged, together with any body bytes that arrived with it.
        if (up < 0 || ::send(up, head.data(), head.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(head.size())) {
          break;
        }
        // Upstream bytes not yet written to the client: on a channel only
        // whole frames go through, so the client's stream is always between
        // two frames when a job writes to it.
        std::string pending;
        // Without an upgrade request the answer needs no inspection and is relayed as it comes.
        bool headDone = !req.upgrade;
        bool alive = true;
        while (alive && !stopped(s, c)) {
          for (;;) {
            std::pair<std::function<bool(Conn&)>, std::promise<bool>> job;
            {
              std::lock_guard lock(c.jobMutex);
              if (c.jobs.empty()) break;
              job = std::move(c.jobs.front());
              c.jobs.pop_front();
            }
            // Run without jobMutex, so others can queue more work while this job is writing. A job
            // that returns false ends the connection.
            const bool ok = job.first(c);
            job.second.set_value(ok);
            if (!ok) alive = false;
          }
          if (!alive) break;
          pollfd p[2] = {{c.client, POLLIN, 0}, {up, POLLIN, 0}};
          if (::poll(p, 2, kSliceMs) <= 0) continue;
          if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
            if (n <= 0 || ::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(up, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            if (!headDone) {
              const auto end = pending.find("\r\n\r\n");
              if (end == std::string::npos) continue;
              headDone = true;
              const bool switched = pending.starts_with("HTTP/1.1 101");
              // The answer's head goes out before `channel` is set, so no job can put a frame in
              // front of the 101. Any other status leaves `channel` false and the rest is relayed
              // raw.
              if (!toClient(s, c, pending.data(), end + 4)) break;
              pending.erase(0, end + 4);
              if (switched) {
                std::lock_guard lock(c.jobMutex);
                c.channel = true;
              }
            }
            std::size_t ready = pending.size();
            if (c.channel) {
              // Adds up the whole frames at the front. With frames of 5 and 7 bytes and 3 bytes of
              // a third, `ready` is 12 and the 3 bytes wait in `pending`.
              ready = 0;
              while (std::size_t f = wholeFrame(pending.substr(ready))) ready += f;
            }
            if (ready > 0 && !toClient(s, c, pending.data(), ready)) break;
            pending.erase(0, ready);
          }
        }
        break;
      }
    }
  }

  // The end of the connection: jobs still waiting fail, and the descriptors
  // are closed under the mutex dropAll shuts them down under.
  {
    std::lock_guard lock(c.jobMutex);
    // Set under the same lock that empties the queue: a later runOnChannels skips this connection,
    // so no caller waits on a job that nobody will run.
    c.ended = true;
    for (auto& job : c.jobs) job.second.set_value(false);
    c.jobs.clear();
  }
  std::lock_guard lock(s->mutex);
  ::shutdown(c.client, SHUT_RDWR);
  ::close(c.client);
  if (c.upstream >= 0) {
    ::shutdown(c.upstream, SHUT_RDWR);
    ::close(c.upstream);
  }
  s->conns.erase(conn);
}

// Queues the job on each open channel and waits for all of them; true only if there was at least
// one and every job returned true. Both locks are released before the wait, because the jobs take
// the State mutex through stopped().
bool FaultFront::runOnChannels(const std::function<bool(Conn&)>& job) {
  std::vector<std::future<bool>> results;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& c : state_->conns) {
      std::lock_guard jobLock(c->jobMutex);
      if (!c->channel || c->ended) continue;
      std::promise<bool> done;
      results.push_back(done.get_future());
      c->jobs.emplace_back(job, std::move(done));
    }
  }
  bool ok = !results.empty();
  // get() stands before `ok` so that it is called even after a failure. The jobs refer to locals
  // of the callers, which must not return while one is still running.
  for (auto& r : results) ok = r.get() && ok;
  return ok;
}

// The bytes go out as they are, so they should be whole frames if relayed frames are to stay
// readable behind them.
bool FaultFront::sendToChannels(const std::string& bytes) {
  return runOnChannels([this, &bytes](Conn& c) { return toClient(state_, c, bytes); });
}

// The client reads a frame header and 10 bytes, then the stream ends 90 bytes short.
bool FaultFront::cutChannelsMidFrame() {
  // A text frame announcing 100 bytes, of which 10 come.
  std::string half = "\x81\x64";
  half += std::string(10, 'x');
  (void)runOnChannels([this, &half](Conn& c) {
    (void)toClient(state_, c, half);
    return false;  // ends the connection
  });
  return true;
}

// Returns the highest number of frames written to any one channel. A frame counts once the socket
// has taken it, whether or not the client has read it, and a channel that fails on the way adds
// nothing. Time is checked only between frames, so a client that stops reading can hold the call
// beyond `duration`.
std::size_t FaultFront::floodChannels(const std::string& frame,
                                      std::chrono::milliseconds duration) {
  std::atomic<std::size_t> most{0};
  (void)runOnChannels([&](Conn& c) {
    const auto end = std::chrono::steady_clock::now() + duration;
    std::size_t n = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (!toClient(state_, c, frame)) return false;
      ++n;
    }
    std::size_t prev = most.load();
    // Raises the shared maximum: a failed exchange reloads `prev`, and the loop stops once another
    // channel's count is as high. Counts of 40 and 55 leave 55 in either order.
    while (n > prev && !most.compare_exchange_weak(prev, n)) {
    }
    return true;
  });
  return most.load();
}

}  // namespace testkit
