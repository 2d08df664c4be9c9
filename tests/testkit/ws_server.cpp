/*
 * Runs a scripted WebSocket server on one I/O thread while the test calls it from other threads.
 * Each accepted connection becomes a session that reads one HTTP request, answers it as the
 * current mode says and, once upgraded, turns incoming bytes into frames for the test to collect.
 * Sockets, sessions and the client pointer belong to the I/O thread while it runs, so calls that
 * need them post a task and wait for its result. Modes, recorded requests and frames are shared
 * under one mutex, and one condition variable wakes the waiting calls.
 */
#include "testkit/ws_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <strings.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "testkit/loopback.h"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The Sec-WebSocket-Accept value for a client's key (RFC 6455, 4.2.2).
std::string webSocketAcceptKey(std::string_view key) {
  // The key goes in as the text the client sent; it is not base64-decoded first.
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  // SHA-1 gives 20 bytes, so the buffer is 4 * (22 / 3) + 1 = 29: 28 base64 characters and the NUL
  // that EVP_EncodeBlock also writes. Resizing to the returned 28 cuts that NUL off.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 digest, static_cast<int>(len))));
  return out;
}

namespace {

// Takes every whole frame off the front of `buf`. False when the bytes cannot
// be a client frame at all.
bool takeFrames(std::string& buf, std::vector<WsFrame>& out) {
  size_t at = 0;
  // `at` moves only past whole frames. Breaking out on a partial one leaves its bytes in buf from
  // their first header byte, and the next call parses them again with more data behind them.
  while (buf.size() - at >= 2) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
    const size_t avail = buf.size() - at;
    WsFrame f;
    f.fin = (p[0] & 0x80) != 0;
    f.opcode = p[0] & 0x0F;
    f.masked = (p[1] & 0x80) != 0;
    // Seven bits hold the length, or 126 for a 16-bit length or 127 for a 64-bit one, both
    // big-endian. The bytes FE 01 00 from the second on mean masked, 126, then 0x0100: 256 payload
    // bytes, with the mask at offset 4 and the payload at 8.
    uint64_t len = p[1] & 0x7F;
    size_t pos = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (uint64_t{p[2]} << 8) | p[3];
      pos = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      pos = 10;
    }
    // Checked before pos + len is computed: a claimed length near 2^64 would wrap that sum to a
    // small number and pass for a frame that has fully arrived.
    if (len > (uint64_t{1} << 40)) return false;
    // An unmasked frame keeps the zero mask, so the XOR below leaves its payload as it is;
    // f.masked tells the test which kind came.
    unsigned char mask[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (avail < pos + 4) break;
      for (int i = 0; i < 4; ++i) mask[i] = p[pos + i];
      pos += 4;
    }
    if (avail < pos + len) break;
    f.payload.assign(buf.data() + at + pos, static_cast<size_t>(len));
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= static_cast<char>(mask[i % 4]);
    out.push_back(std::move(f));
    at += pos + static_cast<size_t>(len);
  }
  buf.erase(0, at);
  return true;
}

// Hides the stream type, so that plain and TLS sessions fit in one list and one client pointer.
struct WsSessionBase {
  virtual ~WsSessionBase() = default;
  virtual void send(std::string bytes, std::function<void(bool)> done) = 0;
  virtual void drop() = 0;
  virtual void pause(bool paused) = 0;
  // Drops queued writes, whose callbacks may hold the session itself. Only
  // once the I/O thread has ended.
  virtual void forget() = 0;
};

}  // namespace

std::string wsFrameBytes(int opcode, std::string_view payload, bool fin) {
  return wsFrameHeaderBytes(opcode, payload.size(), fin) + std::string(payload);
}

std::string wsFrameHeaderBytes(int opcode, uint64_t length, bool fin) {
  const uint64_t n = length;
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
  // Picks the shortest length form and leaves the mask bit clear. 125 fits in one byte, 300
  // becomes 126, 0x01, 0x2C, and 65536 is the first length to take 127 and eight bytes.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string WsUpgradeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The sizes are compared first because strncasecmp alone would accept a mere prefix, and a
    // string_view need not end in a NUL.
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return {};
}

// State shared by the test's threads and the I/O thread. The identity, TLS context and port are
// set before the thread starts and only read afterwards, so they need no lock; the fields declared
// after the mutex are guarded by it.
struct WsServer::Impl {
  enum class Mode { accept, raw, stall };

  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  TlsIdentity identity;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::vector<std::shared_ptr<WsSessionBase>> sessions;  // I/O thread only
  std::shared_ptr<WsSessionBase> client;                 // I/O thread only
  std::thread thread;

  mutable std::mutex mutex;
  // Shared by waits with different conditions, hence notify_all and a predicate in each wait.
  std::condition_variable changed;
  Mode mode = Mode::accept;
  std::string greeting;
  std::string rawAnswer;
  Handler plainHandler;
  std::vector<WsUpgradeRequest> requests;
  int clients = 0;
  bool clientGone = false;
  // Each frame goes into both lists: nextFrame() takes from unread, while history keeps its copy
  // until another client is upgraded.
  std::deque<WsFrame> unread;
  std::vector<WsFrame> history;

  void accept();

  // Called on the I/O thread by a session once its upgrade is answered.
  void becameClient(const std::shared_ptr<WsSessionBase>& s) {
    // Set before the counter goes up, so a test woken by waitForClient() finds a client to send
    // to. The frames of the previous client are dropped here, but `clients` only grows: after a
    // first client, waitForClient() returns at once.
    client = s;
    std::lock_guard lock(mutex);
    ++clients;
    clientGone = false;
    unread.clear();
    history.clear();
    changed.notify_all();
  }
  void received(const WsSessionBase* s, std::vector<WsFrame> frames) {
    // A connection that a newer client has replaced may still deliver frames; they must not mix
    // with the new client's.
    if (s != client.get()) return;
    std::lock_guard lock(mutex);
    for (auto& f : frames) {
      history.push_back(f);
      unread.push_back(std::move(f));
    }
    changed.notify_all();
  }
  void gone(const WsSessionBase* s) {
    // Likewise, the late end of a replaced connection must not mark the new client as gone.
    if (s != client.get()) return;
    std::lock_guard lock(mutex);
    clientGone = true;
    changed.notify_all();
  }
};

namespace {

// One connection, from its accept to its close. It runs on the I/O thread, so its own fields need
// no lock, and each pending operation holds a shared_ptr to the session so that its buffers
// outlive the operation.
template <typename Stream>
class WsSession : public WsSessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(WsServer::Impl& server, Stream stream) : server_(server), stream_(std::move(stream)) {}

  // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns the
  // session.
  void start() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      readRequest();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->readRequest();
                              });
    }
  }

  void send(std::string bytes, std::function<void(bool)> done) override {
    // The front entry is the write in progress. Only a push onto an empty queue starts one, since
    // two async_write calls on one stream must not overlap; later entries are started by
    // writeNext()'s handler.
    queue_.push_back({std::move(bytes), std::move(done)});
    if (queue_.size() == 1) writeNext();
  }

  void drop() override {
    beast::error_code ignored;
    // Closes the TCP socket directly, with neither a close frame nor a TLS shutdown. Operations
    // still pending then complete with an error.
    beast::get_lowest_layer(stream_).close(ignored);
  }

  void forget() override { queue_.clear(); }

  void pause(bool paused) override {
    paused_ = paused;
    // Resumes only if a read was really held back. When the pause was lifted before the pending
    // read completed, that read is still running and a second one must not be started.
    if (!paused_ && parked_) {
      parked_ = false;
      readFrames();
    }
  }

 private:
  void readRequest() {
    parser_.emplace();
    // The limits on what a client sends are the client's to test; the
    // server takes any header size a client might try.
    parser_->header_limit(1 << 20);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->answerUpgrade();
                     });
  }

  void answerUpgrade() {
    const auto& req = parser_->get();
    WsUpgradeRequest rec;
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
    const std::string key(req[http::field::sec_websocket_key]);
    WsServer::Impl::Mode mode;
    std::string text;
    Handler plain;
    {
      // The handler is copied out and called without the lock, so one that calls upgradeRequests()
      // does not deadlock on the mutex.
      std::lock_guard lock(server_.mutex);
      plain = server_.plainHandler;
    }
    // Without a plain handler every request is treated as an upgrade. One that goes to the handler
    // is not recorded in `requests`.
    if (plain && !beast::iequals(req[http::field::upgrade], "websocket")) {
      answerPlain(plain, req);
      return;
    }
    {
      std::lock_guard lock(server_.mutex);
      // Recorded before the mode is acted on, so stalled and refused upgrades show up in
      // upgradeRequests() too.
      server_.requests.push_back(rec);
      mode = server_.mode;
      text = mode == WsServer::Impl::Mode::raw ? server_.rawAnswer : server_.greeting;
      server_.changed.notify_all();
    }
    if (mode == WsServer::Impl::Mode::stall) return;  // the session stays open, silent
    auto self = this->shared_from_this();
    if (mode == WsServer::Impl::Mode::raw) {
      send(std::move(text), [self](bool) { self->drop(); });
      return;
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        webSocketAcceptKey(key) + "\r\n\r\n" + text;
    // The client counts from here: anything the test sends now queues
    // behind the answer.
    server_.becameClient(self);
    // Frames are read only after the answer is out; if that write fails, the new client is marked
    // gone at once.
    send(std::move(answer), [self](bool ok) {
      if (!ok) return self->server_.gone(self.get());
      // Bytes the parser read past the request belong to the frames.
      const auto rest = self->buffer_.data();
      self->frameBuf_.assign(static_cast<const char*>(rest.data()), rest.size());
      self->buffer_.consume(self->buffer_.size());
      self->readFrames();
    });
  }

  // A request that is no upgrade, answered by the test's handler on a
  // connection closed after the answer.
  void answerPlain(const Handler& plain, const http::request<http::empty_body>& req) {
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
    // Runs on the I/O thread, so nothing else is served meanwhile. The handler must not use the
    // send calls, which would wait for the very thread it occupies.
    const Reply reply = plain(rec);
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\n";
    for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
    answer += "Content-Length: " + std::to_string(reply.body.size()) +
              "\r\nConnection: close\r\n\r\n" + reply.body;
    auto self = this->shared_from_this();
    send(std::move(answer), [self](bool) { self->drop(); });
  }

  // Parses what is buffered, hands over the frames, then reads more and comes back here through
  // the read handler. The first round works on the bytes left over from the HTTP parser, before
  // any read of its own.
  void readFrames() {
    std::vector<WsFrame> frames;
    if (!takeFrames(frameBuf_, frames)) {
      server_.gone(this);
      return drop();
    }
    if (!frames.empty()) server_.received(this, std::move(frames));
    // Tested after the delivery, so the data of a read already under way when the pause came still
    // reaches the test.
    if (paused_) {
      parked_ = true;
      return;
    }
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              // Any read error counts as the client leaving, an orderly end of the
                              // stream included.
                              if (ec) return self->server_.gone(self.get());
                              self->frameBuf_.append(self->scratch_, n);
                              self->readFrames();
                            });
  }

  void writeNext() {
    // asio keeps only a pointer to these bytes, so the entry must stay at the front of the queue
    // until the handler runs.
    asio::async_write(stream_, asio::buffer(queue_.front().first),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        auto done = std::move(self->queue_.front().second);
                        self->queue_.pop_front();
                        if (done) done(!ec);
                        // Goes on even after a failed write, so that each queued callback gets its
                        // result and no sender is left waiting.
                        if (!self->queue_.empty()) self->writeNext();
                      });
  }

  WsServer::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string frameBuf_;
  char scratch_[16384];
  std::deque<std::pair<std::string, std::function<void(bool)>>> queue_;
  bool paused_ = false;
  bool parked_ = false;  // reading stopped by a pause, to be resumed
};

}  // namespace

// Accepts one connection and then arms itself again; an error, such as the acceptor being closed
// by the destructor, ends the chain.
void WsServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      using TlsStream = asio::ssl::stream<tcp::socket>;
      auto s = std::make_shared<WsSession<TlsStream>>(*this, TlsStream(std::move(socket), *tls));
      // The list keeps the session alive until the server is destroyed. A stalled one depends on
      // it, as no pending operation holds it.
      sessions.push_back(s);
      s->start();
    } else {
      auto s = std::make_shared<WsSession<tcp::socket>>(*this, std::move(socket));
      sessions.push_back(s);
      s->start();
    }
    accept();
  });
}

// The order matters: the TLS context must exist before a connection is accepted, and the first
// accept must be pending before run() starts, which would otherwise find no work and return. Port
// and URL are valid once this returns.
WsServer::WsServer(bool withTls) : impl_(std::make_shared<Impl>()) {
  if (withTls) {
    impl_->identity = makeSelfSignedIdentity();
    impl_->tls.emplace(serverTlsContext(impl_->identity));
  }
  impl_->port = listenOnLoopback(impl_->acceptor);
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The sockets are closed on their own thread, and stop() ends run() even with handlers
// outstanding. Only after the join may this thread touch the sessions; forget() then breaks the
// cycle of a session whose queued callback holds the session itself.
WsServer::~WsServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& s : impl->sessions) s->drop();
    impl->io.stop();
  });
  impl_->thread.join();
  impl_->client.reset();
  for (auto& s : impl_->sessions) s->forget();
  impl_->sessions.clear();
}

uint16_t WsServer::port() const { return impl_->port; }

std::string WsServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

const TlsIdentity& WsServer::identity() const { return impl_->identity; }

// These mode setters act on the next request to be answered; connections already upgraded are not
// affected.
void WsServer::acceptUpgrades(std::string greeting) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = Impl::Mode::accept;
  impl_->greeting = std::move(greeting);
}

void WsServer::answerUpgradesWith(std::string raw) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = Impl::Mode::raw;
  impl_->rawAnswer = std::move(raw);
}

void WsServer::answerPlainRequests(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->plainHandler = std::move(handler);
}

void WsServer::stallUpgrades() {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = Impl::Mode::stall;
}

bool WsServer::waitForClient(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->clients > 0; });
}

std::vector<WsUpgradeRequest> WsServer::upgradeRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool WsServer::sendRaw(std::string bytes) {
  const bool ok = trySendRaw(std::move(bytes));
  EXPECT_TRUE(ok) << "the test server could not send: no client or a failed write";
  return ok;
}

bool WsServer::trySendText(std::string_view payload) {
  return trySendRaw(wsFrameBytes(1, payload, true));
}

bool WsServer::trySendRaw(std::string bytes) {
  // Shared: a write the peer never lets finish must not outlive the wait's
  // frame.
  auto written = std::make_shared<std::promise<bool>>();
  auto future = written->get_future();
  asio::post(impl_->io, [impl = impl_.get(), written, bytes = std::move(bytes)]() mutable {
    if (!impl->client) return written->set_value(false);
    impl->client->send(std::move(bytes), [written](bool ok) { written->set_value(ok); });
  });
  // Only the timeout is reported as a test failure here. A missing client or a failed write just
  // gives false, and sendRaw() turns that into a failure.
  if (future.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the test server's write did not finish: the client reads nothing";
    return false;
  }
  return future.get();
}

bool WsServer::sendFrame(int opcode, std::string_view payload, bool fin) {
  return sendRaw(wsFrameBytes(opcode, payload, fin));
}

bool WsServer::sendText(std::string_view payload) { return sendFrame(ws_opcode::text, payload); }

bool WsServer::sendBinary(std::string_view payload) {
  return sendFrame(ws_opcode::binary, payload);
}

bool WsServer::sendPing(std::string_view payload) { return sendFrame(ws_opcode::ping, payload); }

bool WsServer::sendClose(std::optional<uint16_t> code, std::string_view reason) {
  std::string payload;
  if (code) {
    // The code goes first, high byte first: 1000 is 0x03E8 and is sent as 03 E8. A reason given
    // without a code is left out, since a close payload has to begin with the code.
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload.append(reason);
  }
  return sendFrame(ws_opcode::close, payload);
}

void WsServer::dropClient() {
  std::promise<void> done;
  auto future = done.get_future();
  // `done` can be captured by reference because get() below waits without a time limit until the
  // task has set it.
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    if (impl->client) impl->client->drop();
    done.set_value();
  });
  future.get();
}

void WsServer::pauseReading(bool paused) {
  std::promise<void> done;
  auto future = done.get_future();
  // On return the flag is set, but a read already pending may still deliver one more batch of
  // frames.
  asio::post(impl_->io, [impl = impl_.get(), &done, paused] {
    if (impl->client) impl->client->pause(paused);
    done.set_value();
  });
  future.get();
}

std::optional<WsFrame> WsServer::nextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->unread.empty(); })) {
    return std::nullopt;
  }
  WsFrame f = std::move(impl_->unread.front());
  impl_->unread.pop_front();
  return f;
}

std::vector<WsFrame> WsServer::receivedFrames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->history;
}

// Frames that arrived before the disconnect can still be taken with nextFrame() afterwards.
bool WsServer::waitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->clientGone; });
}

}  // namespace testkit
