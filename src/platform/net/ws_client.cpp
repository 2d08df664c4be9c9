#include "platform/net/ws_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/duration_text.h"
#include "platform/net/cloexec_socket.h"
#include "platform/net/header_check.h"
#include "platform/net/resolver.h"
#include "platform/net/tls_context.h"
#include "platform/net/url.h"
#include "platform/net/ws_frame.h"
#include "platform/strings.h"
#include "platform/thread_group.h"

namespace platform {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kReadChunk = 64 * 1024;

// The read buffer kept between messages; more is released once emptied.
constexpr std::size_t kKeptReadBuffer = 16 * kReadChunk;
// The longest header field (name and value) the upgrade request may carry.
// Far above any real credential, and well below what the request writer can
// encode at all (it throws past 64 KiB) or what servers commonly accept.
constexpr std::size_t kMaxHeaderField = 16 * 1024;

// False with errno set when the kernel refuses a value.
bool setKeepalive(int fd, const WsOptions::Keepalive& k) {
  if (k.idle.count() == 0) return true;
  const int on = 1;
  const int idle = static_cast<int>(k.idle.count());
  const int interval = static_cast<int>(k.interval.count());
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count) == 0;
}

void randomBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // The pool should never fail once seeded; a weaker key still frames
  // correctly, which beats refusing to talk.
  thread_local std::mt19937 gen{std::random_device{}()};
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(gen());
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(std::max(len, 0)));
  return out;
}

std::string acceptKeyFor(const std::string& key) {
  const std::string in = key + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

// True when the comma-separated header value holds `token`.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (equalsIgnoreCase(trim(list.substr(0, comma), kSpacesAndTabs), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The exception being handled, as an error value. Only inside a catch block.
Error thrownError() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(std::string("websocket: internal failure: ") + e.what());
  } catch (...) {
  }
  return Error("websocket: internal failure");
}

// The answer the I/O thread gives a caller that waits for it. Shared by the
// caller and every callback that may give it, so that a second attempt (a
// failure after the answer was given) still finds it alive; the first counts.
template <typename T>
class Answer {
 public:
  void give(T value) {  // I/O thread only
    if (given_) return;
    given_ = true;
    promise_.set_value(std::move(value));
  }
  T wait() { return future_.get(); }

 private:
  std::promise<T> promise_;
  std::future<T> future_ = promise_.get_future();
  bool given_ = false;
};

}  // namespace

struct WsClient::Impl {
  struct Outgoing {
    std::uint64_t id = 0;
    std::string bytes;
    std::function<void(WsWriteOutcome)> done;
    std::unique_ptr<asio::steady_timer> deadline;  // control frames only
  };

  // Declared first so that it is destroyed last, after every I/O object.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  WsOptions options;
  // Name resolution runs on a thread of its own that the client abandons
  // when it goes (see resolver.h): the handshake deadline must hold even
  // when the resolver hangs.
  std::unique_ptr<PendingResolve> resolving;
  tcp::socket socket{ioc};
  std::shared_ptr<ssl::context> sslContext;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  bool closed = false;

  // Handshake.
  std::function<void(Status)> handshakeDone;
  std::unique_ptr<asio::steady_timer> handshakeDeadline;
  WsUrl url;
  std::vector<tcp::endpoint> endpoints;  // as resolved, tried in turn
  std::string key;
  http::request<http::empty_body> request;
  std::optional<http::response_parser<http::empty_body>> response;
  boost::beast::flat_buffer headerBuffer;

  // Reading.
  std::string rbuf;
  std::size_t rpos = 0;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kReadChunk);
  bool readInFlight = false;
  // Messages read and not yet taken, oldest first. read() takes them on the
  // caller's thread and waits here for the next: asking the I/O thread
  // instead would wake it once more for every message, and on a machine
  // whose other CPU sleeps that wake is dearer than the message itself.
  std::mutex inboxMutex;
  std::condition_variable inboxChanged;
  std::deque<WsMessage> inbox;
  std::size_t inboxBytes = 0;
  // Once set, reading has ended; read() gives it after the inbox.
  std::optional<Error> readFailure;
  static constexpr std::size_t kInboxMessages = 1024;
  bool closeReceived = false;
  std::string message;
  bool inMessage = false;
  bool messageBinary = false;

  // Writing. `current` is the frame on the wire; `queue` waits behind it.
  std::optional<Outgoing> current;
  std::deque<Outgoing> queue;
  std::uint64_t nextId = 1;
  bool closeSent = false;
  Status writeFailure;  // the transport failed; every later write fails

  // Last: started once everything above exists. In the agent's thread
  // group, and joined here (see thread_group.h).
  std::thread thread;

  explicit Impl(WsOptions opts) : options(std::move(opts)) {
    thread = agentThreads().spawnJoinable("ws-io", [this] { runLoop(); });
  }

  ~Impl() {
    resolving.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
    dropSocket();
    current.reset();
    queue.clear();
  }

  tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

  template <typename F>
  void withStream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(socket);
    }
  }

  Error networkError(std::string_view what, const error_code& ec) const {
    if (closed) return Error("websocket: use of closed network connection");
    return Error("websocket: " + std::string(what) + ": " + ec.message());
  }

  // Shut down before the descriptor is closed: closing only drops this
  // process's reference, and a copy elsewhere (a dup, or a child forked and
  // not yet exec'd) would keep the connection open, so the server would never
  // learn that the client is gone.
  void dropSocket() {
    error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  void closeTransport() {
    if (closed) return;
    closed = true;
    dropSocket();
    if (!current) failQueued(Error("websocket: use of closed network connection"));
  }

  // ---- Failures on the I/O thread ----
  //
  // Nothing may unwind out of work on the I/O thread: Asio carries the
  // exception out of run(), and out of the thread's function it ends the
  // whole process. Every handler and posted function therefore runs guarded;
  // a throw (an allocation that failed, a library refusing its input) fails
  // whatever waits and closes the connection, whose state may be half updated.

  template <typename F>
  void guarded(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      failFromCatch();
    }
  }

  // `handler` as a completion handler that runs guarded.
  template <typename Handler>
  auto edge(Handler handler) {
    // this-> spelled out: clang does not see the capture used by a member
    // called from a generic lambda, and warns.
    return [this, handler = std::move(handler)](auto&&... args) mutable {
      this->guarded([&] { handler(std::forward<decltype(args)>(args)...); });
    };
  }

  // Inside a catch block only.
  void failFromCatch() noexcept {
    try {
      failAll(thrownError());
    } catch (...) {
      // Not even the failure could be recorded; the socket at least goes.
      error_code ignored;
      lowest().close(ignored);
    }
  }

  void failAll(const Error& error) {
    if (writeFailure.ok()) writeFailure = error;
    finishHandshake(error);
    failRead(error);
    if (current && current->done)
      std::exchange(current->done, nullptr)({writeFailure.error(), true});
    failQueued(writeFailure.error());
    closeTransport();
  }

  // The handlers are guarded one by one; this is the last line for anything
  // that still gets out, e.g. from Asio's own bookkeeping.
  void runLoop() noexcept {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        failFromCatch();
      }
    }
  }

  // Runs `work` on the I/O thread and waits for the answer it gives through
  // the callback it is handed. A throw before that answers with the error
  // `onThrow` makes of it.
  template <typename T, typename Work, typename OnThrow>
  T call(Work work, OnThrow onThrow) {
    auto answer = std::make_shared<Answer<T>>();
    asio::post(ioc, [this, answer, work = std::move(work), onThrow = std::move(onThrow)]() mutable {
      try {
        work([answer](T value) { answer->give(std::move(value)); });
      } catch (...) {
        try {
          const Error error = thrownError();
          answer->give(onThrow(error));
          failAll(error);
        } catch (...) {
          failFromCatch();
        }
      }
    });
    return answer->wait();
  }

  // ---- Handshake ----

  Status setUpTls() {
    auto context = tlsClientContext(options.caFile);
    if (!context) return Error("websocket: " + context.error().message);
    sslContext = std::move(*context);
    tls = std::make_unique<ssl::stream<tcp::socket>>(ioc, *sslContext);
    tls->set_verify_callback(ssl::host_name_verification(url.host));
    // Server names are for host names only; an address is checked as such.
    if (!isIpLiteral(url.host)) SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str());
    return {};
  }

  // `done` is kept before anything that may fail, so that every failure
  // reaches it.
  void startHandshake(std::function<void(Status)> done) {
    handshakeDone = std::move(done);
    if (url.tls) {
      if (auto failed = setUpTls(); !failed.ok()) return finishHandshake(std::move(failed));
    }
    handshakeDeadline = std::make_unique<asio::steady_timer>(ioc);
    handshakeDeadline->expires_after(options.handshakeTimeout);
    handshakeDeadline->async_wait(edge([this](const error_code& ec) {
      if (ec || !handshakeDone) return;
      dropSocket();
      finishHandshake(Error("websocket: opening handshake timed out after " +
                            durationText(options.handshakeTimeout)));
    }));
    resolve();
  }

  void finishHandshake(Status status) {
    if (!handshakeDone) return;  // the deadline or an earlier failure got there first
    if (handshakeDeadline) handshakeDeadline->cancel();
    auto done = std::move(handshakeDone);
    handshakeDone = nullptr;
    const bool up = status.ok();
    done(std::move(status));
    // From now on the socket is read whether or not a read() waits, so a
    // ping is answered while the caller is busy with the last message.
    if (up) pump();
  }

  void resolve() {
    resolving = std::make_unique<PendingResolve>(
        url.host, url.port, [this](std::vector<tcp::endpoint> found, std::string failure) {
          // On the lookup's thread, while the client still exists.
          asio::post(ioc, edge([this, found = std::move(found), failure = std::move(failure)] {
                       onResolved(found, failure);
                     }));
        });
  }

  void onResolved(const std::vector<tcp::endpoint>& found, const std::string& failure) {
    if (!handshakeDone) return;
    if (!failure.empty() || found.empty()) {
      return finishHandshake(Error("websocket: resolving " + url.host + ": " +
                                   (failure.empty() ? "no address" : failure)));
    }
    endpoints = found;
    connectTo(0, {});
  }

  // Tries the addresses in turn, the error of the last one standing for all.
  // The socket is opened here rather than by Asio, which would open it
  // inheritable: the agent starts programs, and one started from another
  // thread between the socket's creation and a later fcntl would keep a copy.
  void connectTo(std::size_t index, error_code lastError) {
    if (index == endpoints.size()) {
      return finishHandshake(networkError("connect to " + url.hostField, lastError));
    }
    const tcp::endpoint ep = endpoints[index];
    dropSocket();  // the previous attempt's
    error_code ec = openCloexecSocket(lowest(), ep.protocol());
    if (!ec && !setKeepalive(lowest().native_handle(), options.keepalive)) {
      ec.assign(errno, boost::system::system_category());
      error_code ignored;
      lowest().close(ignored);
    }
    if (ec) return connectTo(index + 1, ec);
    lowest().async_connect(ep, edge([this, index](const error_code& cec) {
                             if (!handshakeDone) return;
                             if (cec) return connectTo(index + 1, cec);
                             onConnected();
                           }));
  }

  void onConnected() {
    error_code ignored;
    lowest().set_option(tcp::no_delay(true), ignored);  // frames are small and latency-bound
    if (!tls) return sendUpgrade();
    tls->async_handshake(ssl::stream_base::client, edge([this](const error_code& hec) {
                           if (!handshakeDone) return;
                           if (hec) return finishHandshake(networkError("TLS handshake", hec));
                           sendUpgrade();
                         }));
  }

  void sendUpgrade() {
    unsigned char nonce[16];
    randomBytes(nonce, sizeof nonce);
    key = base64(nonce, sizeof nonce);
    request = http::request<http::empty_body>(http::verb::get, url.target, 11);
    request.set(http::field::host, url.hostField);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");
    for (const auto& h : options.headers) request.insert(h.name, h.value);
    withStream([this](auto& stream) {
      http::async_write(stream, request, edge([this](const error_code& ec, std::size_t) {
                          if (!handshakeDone) return;
                          if (ec) {
                            return finishHandshake(networkError("writing the upgrade request", ec));
                          }
                          readUpgradeAnswer();
                        }));
    });
  }

  void readUpgradeAnswer() {
    response.emplace();
    withStream([this](auto& stream) {
      http::async_read_header(
          stream, headerBuffer, *response, edge([this](const error_code& ec, std::size_t) {
            if (!handshakeDone) return;
            if (ec) {
              return finishHandshake(networkError("reading the upgrade answer", ec));
            }
            finishHandshake(checkUpgradeAnswer());
          }));
    });
  }

  Status checkUpgradeAnswer() {
    const auto& res = response->get();
    if (res.result_int() != 101) {
      std::string text =
          "websocket: bad handshake: HTTP status " + std::to_string(res.result_int());
      if (!res.reason().empty()) text += " " + std::string(res.reason());
      return Error(text);
    }
    const auto view = [&res](http::field f) {
      const auto v = res[f];
      return std::string_view(v.data(), v.size());
    };
    if (!equalsIgnoreCase(view(http::field::upgrade), "websocket") ||
        !hasToken(view(http::field::connection), "upgrade")) {
      return Error("websocket: bad handshake: the answer does not upgrade to websocket");
    }
    if (view(http::field::sec_websocket_accept) != acceptKeyFor(key)) {
      return Error("websocket: bad handshake: wrong Sec-WebSocket-Accept");
    }
    if (!res[http::field::sec_websocket_extensions].empty() ||
        !res[http::field::sec_websocket_protocol].empty()) {
      return Error("websocket: bad handshake: the server chose an extension or subprotocol");
    }
    // Frames the server sent right behind its answer are already buffered.
    const auto rest = headerBuffer.data();
    rbuf.assign(static_cast<const char*>(rest.data()), rest.size());
    headerBuffer.consume(headerBuffer.size());
    return {};
  }

  // ---- Reading ----

  // The oldest message of the inbox, or the read failure once the inbox is
  // empty; waits for either. On the caller's thread.
  Result<WsMessage> takeNext() {
    std::unique_lock lock(inboxMutex);
    inboxChanged.wait(lock, [this] { return !inbox.empty() || readFailure; });
    if (inbox.empty()) return *readFailure;
    const bool wasFull = !roomInInbox(lock);
    WsMessage next = std::move(inbox.front());
    inbox.pop_front();
    inboxBytes -= next.data.size();
    lock.unlock();
    // Reading stopped at the inbox's limit; this made room.
    if (wasFull) asio::post(ioc, [this] { guarded([this] { pump(); }); });
    return next;
  }

  bool roomInInbox(const std::unique_lock<std::mutex>&) const {
    return inboxBytes < options.maxMessageSize && inbox.size() < kInboxMessages;
  }

  // Reading goes on while it has not failed and the inbox has room.
  bool mayReadOn() {
    std::unique_lock lock(inboxMutex);
    return !readFailure && roomInInbox(lock);
  }

  void failRead(Error error) {
    {
      std::lock_guard lock(inboxMutex);
      if (readFailure) return;
      readFailure = std::move(error);
    }
    inboxChanged.notify_all();
  }

  void deliver(WsMessage msg) {
    {
      std::lock_guard lock(inboxMutex);
      inboxBytes += msg.data.size();
      inbox.push_back(std::move(msg));
    }
    inboxChanged.notify_one();
  }

  // Parses what is buffered, frame by frame, asking the socket for more
  // bytes when a frame is unfinished. Complete messages go to a waiting
  // read() or wait in the inbox; past the inbox's limit reading stops, so a
  // caller that does not keep up holds the peer back rather than filling
  // memory.
  void pump() {
    while (!closeReceived && mayReadOn()) {
      const std::string_view avail(rbuf.data() + rpos, rbuf.size() - rpos);
      auto header = parseWsFrameHeader(avail);
      if (!header) return failRead(header.error());
      if (!*header) return readMore();
      const WsFrameHeader h = **header;
      if (h.masked) return failRead(Error("websocket: the server sent a masked frame"));
      // Decided on the announced length, before any of the payload is
      // buffered: the frame is read whole, and a peer may announce up to
      // 2^63 bytes.
      if (!isWsControl(h.opcode)) {
        const std::size_t joined = h.opcode == WsOpcode::continuation ? message.size() : 0;
        if (h.payloadLength > options.maxMessageSize - std::min(joined, options.maxMessageSize)) {
          return messageTooBig();
        }
      }
      if (avail.size() - h.headerLength < h.payloadLength) return readMore();
      const std::string_view payload = avail.substr(h.headerLength, h.payloadLength);
      onFrame(h, payload);
      rpos += h.headerLength + h.payloadLength;
      compactBuffer();
    }
  }

  // The connection goes too: the rest of the message would have to be read
  // and thrown away to find the next frame, on the word of a peer that is
  // already sending more than it may.
  void messageTooBig() {
    failRead(Error("websocket: message too big (limit " + std::to_string(options.maxMessageSize) +
                   " bytes)"));
    closeTransport();
  }

  void compactBuffer() {
    if (rpos == rbuf.size()) {
      // Room a huge message needed goes back once it is parsed: the
      // connection lives for days, and clear() would keep up to
      // maxMessageSize allocated for all of them.
      if (rbuf.capacity() > kKeptReadBuffer) {
        std::string().swap(rbuf);
      } else {
        rbuf.clear();
      }
      rpos = 0;
    } else if (rpos > kReadChunk && rpos * 2 > rbuf.size()) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
  }

  void readMore() {
    if (readInFlight) return;
    readInFlight = true;
    withStream([this](auto& stream) {
      stream.async_read_some(asio::buffer(chunk.get(), kReadChunk),
                             edge([this](const error_code& ec, std::size_t n) {
                               readInFlight = false;
                               if (ec) return failRead(networkError("read", ec));
                               rbuf.append(chunk.get(), n);
                               pump();
                             }));
    });
  }

  void onFrame(const WsFrameHeader& h, std::string_view payload) {
    switch (h.opcode) {
      case WsOpcode::ping: enqueueFrame(WsOpcode::pong, payload, true, {}); return;
      case WsOpcode::pong: return;
      case WsOpcode::close: return onClose(payload);
      case WsOpcode::text:
      case WsOpcode::binary:
        if (inMessage) return failRead(Error("websocket: new message inside a fragmented one"));
        inMessage = true;
        messageBinary = h.opcode == WsOpcode::binary;
        message.assign(payload);
        break;
      case WsOpcode::continuation:
        if (!inMessage) return failRead(Error("websocket: continuation frame without a message"));
        message.append(payload);
        break;
    }
    if (!h.fin) return;
    inMessage = false;
    if (message.empty()) return;  // empty messages carry nothing for anyone
    deliver(WsMessage{std::exchange(message, {}), messageBinary});
  }

  // The answer repeats only the status code; the read then ends, once the
  // answer is out or its deadline has passed.
  void onClose(std::string_view payload) {
    if (payload.size() == 1) return failRead(Error("websocket: malformed close frame"));
    closeReceived = true;
    std::string text = "websocket: the server closed the connection";
    std::string echo;
    if (payload.size() >= 2) {
      echo.assign(payload.substr(0, 2));
      const int code =
          (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      text += " (status " + std::to_string(code);
      if (payload.size() > 2) text += ": " + std::string(payload.substr(2));
      text += ")";
    }
    enqueueFrame(WsOpcode::close, echo, true,
                 [this, text](const WsWriteOutcome&) { failRead(Error(text)); });
    closeSent = true;
  }

  // ---- Writing ----

  void enqueueFrame(WsOpcode op, std::string_view payload, bool control,
                    std::function<void(WsWriteOutcome)> done) {
    WsMask mask;
    randomBytes(mask.data(), mask.size());
    std::string bytes;
    bytes.reserve(payload.size() + 14);
    appendWsFrame(bytes, op, payload, true, &mask);
    enqueue(std::move(bytes), control, std::move(done));
  }

  void enqueue(std::string bytes, bool control, std::function<void(WsWriteOutcome)> done) {
    if (!done) done = [](const WsWriteOutcome&) {};
    if (!writeFailure.ok()) return done({writeFailure, true});
    if (closed) return done({Error("websocket: use of closed network connection"), true});
    if (closeSent) return done({Error("websocket: close sent"), false});
    Outgoing o;
    o.id = nextId++;
    o.bytes = std::move(bytes);
    o.done = std::move(done);
    if (control) {
      o.deadline = std::make_unique<asio::steady_timer>(ioc);
      o.deadline->expires_after(options.controlWriteTimeout);
      o.deadline->async_wait(edge([this, id = o.id](const error_code& ec) {
        if (!ec) expireControl(id);
      }));
    }
    queue.push_back(std::move(o));
    startWrite();
  }

  void startWrite() {
    if (current || queue.empty()) return;
    current = std::move(queue.front());
    queue.pop_front();
    withStream([this](auto& stream) {
      asio::async_write(stream, asio::buffer(current->bytes),
                        edge([this](const error_code& ec, std::size_t) { onWritten(ec); }));
    });
  }

  void onWritten(const error_code& ec) {
    Outgoing done = std::move(*current);
    current.reset();
    if (done.deadline) done.deadline->cancel();
    // No callback left: a failure on the I/O thread answered it already.
    if (!done.done) done.done = [](const WsWriteOutcome&) {};
    if (ec) {
      if (writeFailure.ok()) writeFailure = networkError("write", ec);
      done.done({writeFailure, true});
      failQueued(writeFailure.error());
      return;
    }
    done.done({});
    startWrite();
  }

  void failQueued(const Error& error) {
    while (!queue.empty()) {
      Outgoing o = std::move(queue.front());
      queue.pop_front();
      if (o.deadline) o.deadline->cancel();
      o.done({error, true});
    }
  }

  // A control answer past its deadline: one still waiting is dropped; one
  // already half on the wire cannot be taken back, so the connection goes.
  void expireControl(std::uint64_t id) {
    if (current && current->id == id) return closeTransport();
    const auto it =
        std::find_if(queue.begin(), queue.end(), [id](const Outgoing& o) { return o.id == id; });
    if (it == queue.end()) return;
    Outgoing o = std::move(*it);
    queue.erase(it);
    o.done({Error("websocket: control frame not written within its deadline"), false});
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::connect(const std::string& url,
                                                    const WsOptions& options) {
  auto parsed = parseWsUrl(url);
  if (!parsed) return parsed.error();
  // Checked before dialing: a line break in a value would add header lines
  // of the server's choosing, or the request body.
  for (const auto& h : options.headers) {
    if (auto bad = checkHeader(h.name, h.value); !bad.ok())
      return Error("websocket: " + bad->message);
    if (h.name.size() + h.value.size() > kMaxHeaderField) {
      return Error("websocket: header field \"" + h.name + "\" is longer than " +
                   std::to_string(kMaxHeaderField) + " bytes");
    }
  }
  auto impl = std::make_unique<Impl>(options);
  impl->url = *parsed;
  Impl* raw = impl.get();
  const Status failed =
      raw->call<Status>([raw](auto done) { raw->startHandshake(std::move(done)); },
                        [](const Error& e) -> Status { return e; });
  if (!failed.ok()) return failed.error();
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

Result<WsMessage> WsClient::read() { return impl_->takeNext(); }

WsWriteOutcome WsClient::write(std::string_view data, bool binary) {
  Impl* impl = impl_.get();
  // The caller waits below, so `data` outlives its use on the I/O thread.
  // Framing happens there too: masking keys come from OpenSSL, whose
  // per-thread state is best kept to the one thread that is always joined.
  return impl->call<WsWriteOutcome>(
      [impl, data, binary](auto done) {
        impl->enqueueFrame(binary ? WsOpcode::binary : WsOpcode::text, data, false,
                           std::move(done));
      },
      [](const Error& e) {
        return WsWriteOutcome{e, true};
      });
}

void WsClient::send(std::string data, bool binary) {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, data = std::move(data), binary] {
    impl->guarded([&] {
      impl->enqueueFrame(binary ? WsOpcode::binary : WsOpcode::text, data, false,
                         [impl](const WsWriteOutcome& outcome) {
                           if (outcome.transportLost) impl->closeTransport();
                         });
    });
  });
}

void WsClient::close() {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl] { impl->guarded([impl] { impl->closeTransport(); }); });
}

Result<WsUrl> parseWsUrl(const std::string& url) {
  const auto bad = [&url](const std::string& why) {
    return Error("websocket: bad URL \"" + redactedUrl(url) + "\": " + why);
  };
  // Host and target are written into the upgrade request as they are: a line
  // break would add header lines, a space would split the request line. The
  // error leaves the URL out, so the characters do not reach a log either.
  const auto ctl =
      std::find_if(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  if (ctl != url.end()) {
    return Error("websocket: bad URL: control character or space at offset " +
                 std::to_string(ctl - url.begin()));
  }
  const UrlParts parts = splitUrl(url);
  if (!parts.hasAuthority) return bad("no scheme");
  WsUrl out;
  if (equalsIgnoreCase(parts.scheme, "wss")) {
    out.tls = true;
  } else if (!equalsIgnoreCase(parts.scheme, "ws")) {
    return bad("scheme is neither ws nor wss");
  }
  // Credentials in the URL are never sent.
  const std::string_view authority = parts.hostPort;
  const std::string target = parts.path + parts.query;
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after ]");
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return bad("invalid port");
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.hostField = std::string(authority);
  if (out.hostField.back() == ':') out.hostField.pop_back();
  out.target = target.empty() || target.front() == '?' ? "/" + target : target;
  return out;
}

}  // namespace platform
