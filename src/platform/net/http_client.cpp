#include "platform/net/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/duration_text.h"
#include "platform/net/cloexec_socket.h"
#include "platform/net/gzip.h"
#include "platform/net/header_check.h"
#include "platform/net/http_url.h"
#include "platform/net/proxy_env.h"
#include "platform/net/resolver.h"
#include "platform/net/tls_context.h"
#include "platform/net/url.h"
#include "platform/strings.h"

namespace platform {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
// TCP and Unix-domain connections alike.
using Socket = asio::generic::stream_protocol::socket;
using SteadyClock = std::chrono::steady_clock;

// An answer's header block beyond this is refused: far above what any API
// or InfluxDB sends, small enough that a hostile server cannot use it to
// fill memory.
constexpr std::uint32_t kMaxAnswerHeader = 256 * 1024;
// Reads and chunked writes go this many bytes at a time: the API's and
// InfluxDB's messages fit, and a download takes a few more reads.
constexpr std::size_t kIoChunk = 16 * 1024;
// What the connection's read buffer may hold at once: a whole header block
// and one read beyond it. The body caps bound what is kept of a body, not
// the lines around its chunks; without this a chunk-size or trailer line
// that never ends would be buffered whole, however large.
constexpr std::size_t kMaxBuffered = kMaxAnswerHeader + kIoChunk;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a URL leads: scheme, host and port, the port filled in when the URL
// leaves it to the scheme, the scheme and host in lower case.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> originOf(const std::string& url) {
  auto u = parseHttpUrl(url);
  if (!u || u->port.empty()) return std::nullopt;
  return Origin{u->scheme, u->host, u->port};
}

// What any caller may send to prove who it is; a caller names its own such
// headers in HttpRequest::credentialHeaders. None of it goes to a host the
// caller did not name: a server redirecting elsewhere must not hand the
// caller's token to whoever it points at.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Cookie",
                                                   "Proxy-Authorization"};

bool isCredential(std::string_view name, const std::vector<std::string>& callers) {
  auto same = [&](std::string_view c) { return equalsIgnoreCase(c, name); };
  return std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders), same) ||
         std::any_of(callers.begin(), callers.end(), same);
}

std::string basicCredentials(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(std::max(len, 0)));
  return "Basic " + out;
}

std::string hexSize(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kHex[n & 15]);
    n >>= 4;
  } while (n != 0);
  return out;
}

struct Hop {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<BasicAuth> basicAuth;
};

// One connection, driven on the caller's thread by an io_context of its
// own, every wait bounded by the exchange's deadline. Past the deadline the
// socket is closed, which ends whatever was under way.
class Link {
 public:
  explicit Link(std::optional<SteadyClock::time_point> deadline) : deadline_(deadline) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // A kept connection serves the next exchange under that one's deadline.
  void setDeadline(std::optional<SteadyClock::time_point> deadline) {
    deadline_ = deadline;
    timedOut_ = false;
  }

  // Whether a kept connection may carry another request: still open, and
  // nothing waiting on it but what TLS itself may send unasked (session
  // tickets, read with the next answer). A server that closed it has left
  // an end of file; one that sent anything else on a plain connection is
  // not to be trusted with a request.
  bool idleAndOpen() {
    char probe = 0;
    const ssize_t n = ::recv(lowest().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return secure();
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  bool timedOut() const { return timedOut_; }
  bool secure() const { return tls_.has_value(); }
  SSL* tlsHandle() { return tls_->native_handle(); }

  // Runs `start(handler)` and waits for the handler, called with an error
  // code and, for reads and writes, a byte count.
  template <typename Start>
  error_code wait(Start&& start, std::size_t* bytes = nullptr) {
    bool done = false;
    error_code result;
    start([&](const error_code& ec, std::size_t n = 0) {
      result = ec;
      if (bytes) *bytes = n;
      done = true;
    });
    runUntil(done);
    if (!done) return asio::error::operation_aborted;
    return timedOut_ && !result ? asio::error::timed_out : result;
  }

  // The same for the stream in use, plain or TLS.
  template <typename Op>
  error_code onStream(Op&& op, std::size_t* bytes = nullptr) {
    return wait(
        [&](auto handler) {
          if (tls_) {
            op(*tls_, std::move(handler));
          } else {
            op(socket_, std::move(handler));
          }
        },
        bytes);
  }

  Result<std::vector<tcp::endpoint>> resolve(const std::string& host, const std::string& port);

  error_code connect(const asio::generic::stream_protocol::endpoint& to) {
    close();
    if (auto ec = openCloexecSocket(socket_, to.protocol())) return ec;
    if (to.protocol().protocol() == IPPROTO_TCP) {
      // A request goes out in a few writes (head, body pieces). On a kept
      // connection, waiting to join them would wait for the server's
      // delayed acknowledgement: some 40 ms per exchange.
      const int on = 1;
      ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return wait([&](auto handler) { socket_.async_connect(to, std::move(handler)); });
  }

  // The connection continues under TLS from here on.
  void startTls(ssl::context& context) { tls_.emplace(std::move(socket_), context); }

  void close() {
    error_code ignored;
    lowest().shutdown(Socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

 private:
  Socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }

  void runUntil(const bool& done) {
    ioc_.restart();
    while (!done) {
      const std::size_t ran = deadline_ ? ioc_.run_one_until(*deadline_) : ioc_.run_one();
      if (ran != 0 || done) continue;
      if (deadline_ && SteadyClock::now() >= *deadline_) {
        timedOut_ = true;
        close();
        // The aborted operation still completes; its handler refers to
        // the caller's locals, so it runs before they go.
        ioc_.restart();
        while (!done && ioc_.run_one() != 0) {
        }
        return;
      }
      return;  // nothing left that could complete the operation
    }
  }

  std::optional<SteadyClock::time_point> deadline_;
  bool timedOut_ = false;
  asio::io_context ioc_{1};
  Socket socket_{ioc_};
  std::optional<ssl::stream<Socket>> tls_;
};

Result<std::vector<tcp::endpoint>> Link::resolve(const std::string& host, const std::string& port) {
  auto found = resolveHost(host, port, deadline_);
  if (found.ok()) return found;
  if (deadline_ && SteadyClock::now() >= *deadline_) timedOut_ = true;
  return Error("resolving " + host + ": " + found.error().message);
}

// What one hop of the exchange came to.
struct HopAnswer {
  int status = 0;
  std::string statusLine;
  HttpHeaders headers;
  std::string body;
  bool skipped = false;
  bool redirecting = false;
  Status bodyError;
};

class HopRunner {
 public:
  // `link` is new, or a kept connection already open to the hop's URL.
  HopRunner(const HttpRequest& request, const Hop& hop, Link& link, bool connected,
            std::chrono::milliseconds timeLimit, bool followRedirects)
      : request_(request),
        hop_(hop),
        link_(link),
        connected_(connected),
        timeLimit_(timeLimit),
        followRedirects_(followRedirects) {}

  Result<HopAnswer> run();
  // Whether any byte of an answer arrived: until then a server that closed
  // a kept connection has seen no request it answered.
  bool answerStarted() const { return answerStarted_; }
  // Whether the connection may carry the next exchange: the server keeps
  // it open and the whole answer has been read from it.
  bool reusable() const { return parser_ && parser_->is_done() && parser_->keep_alive(); }

 private:
  Error timeError() const { return Error("timed out after " + durationText(timeLimit_)); }
  Error ioError(const std::string& what, const error_code& ec) const {
    if (link_.timedOut()) return Error(what + ": " + timeError().message);
    return Error(what + ": " + ec.message());
  }

  Status connectDirect(const std::string& host, const std::string& port, const std::string& what);
  Status openTunnel(const HttpUrl& url, const std::optional<std::string>& proxyAuth);
  Status startTls(const HttpUrl& url);
  std::string requestHead(const HttpUrl& url, bool absolute,
                          const std::optional<std::string>& proxyAuth) const;
  Status sendRequest(const std::string& head);
  Result<std::string> readStatusLine();
  Result<HopAnswer> readAnswer();
  void readBody(HopAnswer& answer);

  const HttpRequest& request_;
  const Hop& hop_;
  Link& link_;
  bool connected_;
  bool answerStarted_ = false;
  std::chrono::milliseconds timeLimit_;
  bool followRedirects_;
  boost::beast::flat_buffer buffer_{kMaxBuffered};
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::optional<Error> sourceError_;
};

Status HopRunner::connectDirect(const std::string& host, const std::string& port,
                                const std::string& what) {
  auto endpoints = link_.resolve(host, port);
  if (!endpoints) {
    if (link_.timedOut()) return Error("resolving " + host + ": " + timeError().message);
    return endpoints.error();
  }
  // Each address in turn; the last one's error stands for all.
  error_code last;
  for (const tcp::endpoint& ep : *endpoints) {
    last =
        link_.connect(asio::generic::stream_protocol::endpoint(ep.data(), ep.size(), IPPROTO_TCP));
    if (!last) return {};
    if (link_.timedOut()) break;
  }
  return ioError("connecting to " + what + host + " port " + port, last);
}

// Asks an http proxy for a tunnel to the URL's host; TLS then runs through
// it end to end, the proxy seeing only the host and port.
Status HopRunner::openTunnel(const HttpUrl& url, const std::optional<std::string>& proxyAuth) {
  const std::string authority =
      (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.port;
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxyAuth) head += "Proxy-Authorization: " + *proxyAuth + "\r\n";
  head += "\r\n";
  if (auto ec = link_.onStream(
          [&](auto& s, auto h) { asio::async_write(s, asio::buffer(head), std::move(h)); }))
    return ioError("asking the proxy for a tunnel", ec);
  http::response_parser<http::empty_body> answer;
  answer.header_limit(kMaxAnswerHeader);
  // Whatever follows a refusal is not read; a 2xx has no body at all.
  answer.skip(true);
  if (auto ec = link_.onStream(
          [&](auto& s, auto h) { http::async_read_header(s, buffer_, answer, std::move(h)); }))
    return ioError("reading the proxy's answer to CONNECT", ec);
  const auto& res = answer.get();
  const int status = res.result_int();
  if (status / 100 == 2) {
    // Past its answer the proxy only relays: a byte already here came from
    // the proxy, not the server, and the server's answer must be what TLS
    // decrypts, never something the proxy put in front of it.
    if (buffer_.size() != 0)
      return Error("the proxy sent " + std::to_string(buffer_.size()) +
                   " bytes of its own after opening the tunnel to " + authority);
    return {};
  }
  std::string line = std::to_string(status);
  if (!res.reason().empty()) line += " " + std::string(res.reason());
  if (status == 407)
    return Error("the proxy requires authentication (" + line +
                 "); give its credentials in the proxy URL");
  return Error("the proxy refused the tunnel to " + authority + ": " + line);
}

Status HopRunner::startTls(const HttpUrl& url) {
  auto context = tlsClientContext(request_.caFile);
  if (!context) return context.error();
  link_.startTls(**context);
  SSL* ssl = link_.tlsHandle();
  // Server names are for host names only; an address is checked as such.
  if (isIpLiteral(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  }
  const error_code ec = link_.onStream([](auto& s, auto h) {
    if constexpr (requires { s.async_handshake(ssl::stream_base::client, std::move(h)); }) {
      s.async_handshake(ssl::stream_base::client, std::move(h));
    }
  });
  if (!ec) return {};
  if (link_.timedOut()) return Error("TLS handshake: " + timeError().message);
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return Error(
        "TLS: certificate rejected: no subject name of the certificate matches target host name '" +
        url.host + "'");
  if (verdict != X509_V_OK)
    return Error(std::string("TLS: certificate rejected: ") +
                 X509_verify_cert_error_string(verdict));
  return Error("TLS handshake: " + ec.message());
}

std::string HopRunner::requestHead(const HttpUrl& url, bool absolute,
                                   const std::optional<std::string>& proxyAuth) const {
  const auto given = [this](std::string_view name) {
    return std::any_of(hop_.headers.begin(), hop_.headers.end(),
                       [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
  };
  std::string head =
      hop_.method + " " + (absolute ? absoluteForm(url) : url.target) + " HTTP/1.1\r\n";
  if (!given("Host")) head += "Host: " + url.hostField + "\r\n";
  if (hop_.basicAuth)
    head += "Authorization: " + basicCredentials(hop_.basicAuth->user, hop_.basicAuth->password) +
            "\r\n";
  else if (url.user && !given("Authorization"))
    head += "Authorization: " + basicCredentials(*url.user, url.password) + "\r\n";
  if (proxyAuth) head += "Proxy-Authorization: " + *proxyAuth + "\r\n";
  if (!given("Accept")) head += "Accept: */*\r\n";
  if (request_.decoding == HttpDecoding::Transparent && !given("Accept-Encoding"))
    head += "Accept-Encoding: gzip\r\n";
  for (const auto& [name, value] : hop_.headers) {
    head += name + ":";
    if (!value.empty()) head += " " + value;
    head += "\r\n";
  }
  if (request_.bodySource) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (hop_.body) {
    head += "Content-Length: " + std::to_string(hop_.body->size()) + "\r\n";
  } else if (hop_.method == "POST" || hop_.method == "PUT" || hop_.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return head;
}

Status HopRunner::sendRequest(const std::string& head) {
  if (!request_.bodySource) {
    const std::array<asio::const_buffer, 2> parts = {
        asio::buffer(head), hop_.body ? asio::buffer(*hop_.body) : asio::const_buffer()};
    if (auto ec =
            link_.onStream([&](auto& s, auto h) { asio::async_write(s, parts, std::move(h)); }))
      return ioError("sending the request", ec);
    return {};
  }
  // Each piece the source gives is one chunk, framed around it in the same
  // buffer. Small ones wait in `pending`, behind the head, and go out with
  // what follows: a metrics write (head, one chunk, the last chunk) is one
  // send, not three, each a system call and a wake-up of the server.
  constexpr std::size_t kRoom = 16;  // the size line and the chunk's CRLF
  std::string chunk(kIoChunk + 2 * kRoom, '\0');
  std::string pending = head;
  bool headSent = false;
  for (;;) {
    auto produced = request_.bodySource(chunk.data() + kRoom, kIoChunk);
    if (!produced) {
      sourceError_ = produced.error();
      return Error("request body: " + produced.error().message);
    }
    const std::size_t n = std::min(*produced, kIoChunk);
    const std::string sizeLine = hexSize(n) + "\r\n";
    const std::size_t start = kRoom - sizeLine.size();
    std::copy(sizeLine.begin(), sizeLine.end(), chunk.begin() + static_cast<std::ptrdiff_t>(start));
    // A chunk's data ends with CRLF; the last chunk has none, and the CRLF
    // after it ends the (empty) trailer. One more would be read by a server
    // as the start of the connection's next request.
    std::size_t end = kRoom + n;
    chunk[end++] = '\r';
    chunk[end++] = '\n';
    const std::string_view piece(chunk.data() + start, end - start);
    if (n > 0 && pending.size() + piece.size() <= kIoChunk) {
      pending += piece;
      continue;
    }
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(pending), asio::buffer(piece)};
    if (auto ec =
            link_.onStream([&](auto& s, auto h) { asio::async_write(s, parts, std::move(h)); }))
      return ioError(headSent ? "sending the request body" : "sending the request", ec);
    if (n == 0) return {};
    headSent = true;
    pending.clear();
  }
}

// The status line as the server wrote it, after the protocol version: the
// parser keeps only the code and a reason it insists on. A line without a
// reason ("HTTP/1.1 599") is given the space the parser wants and otherwise
// read as it is.
Result<std::string> HopRunner::readStatusLine() {
  const auto lineEnd = [this] {
    const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    return seen.find("\r\n");
  };
  while (lineEnd() == std::string_view::npos) {
    if (buffer_.size() > kMaxAnswerHeader) return Error("reading the answer: status line too long");
    std::size_t got = 0;
    const auto room = buffer_.prepare(kIoChunk);
    const error_code ec =
        link_.onStream([&](auto& s, auto h) { s.async_read_some(room, std::move(h)); }, &got);
    buffer_.commit(got);
    if (got > 0) answerStarted_ = true;
    if (ec) return ioError("reading the answer", ec);
  }
  const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const std::string_view line = seen.substr(0, lineEnd());
  const auto blank = line.find(' ');
  if (!line.starts_with("HTTP/") || blank == std::string_view::npos)
    return Error("reading the answer: not an HTTP answer");
  std::string statusLine(trimStart(line.substr(blank + 1), " "));
  if (line.find(' ', blank + 1) == std::string_view::npos) {
    if (buffer_.size() >= buffer_.max_size()) return Error("reading the answer: head too long");
    std::string fixed = std::string(line) + " " + std::string(seen.substr(line.size()));
    buffer_.consume(buffer_.size());
    const auto out = buffer_.prepare(fixed.size());
    std::memcpy(out.data(), fixed.data(), fixed.size());
    buffer_.commit(fixed.size());
  }
  return statusLine;
}

Result<HopAnswer> HopRunner::readAnswer() {
  HopAnswer out;
  // Interim answers (100 Continue and the like) come before the real one.
  for (;;) {
    auto statusLine = readStatusLine();
    if (!statusLine) return statusLine.error();
    out.statusLine = std::move(*statusLine);
    parser_.emplace();
    parser_->header_limit(kMaxAnswerHeader);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (hop_.method == "HEAD") parser_->skip(true);
    if (auto ec = link_.onStream(
            [&](auto& s, auto h) { http::async_read_header(s, buffer_, *parser_, std::move(h)); }))
      return ioError("reading the answer", ec);
    if (parser_->get().result_int() >= 200 || parser_->get().result_int() == 101) break;
  }
  const auto& res = parser_->get();
  out.status = res.result_int();
  for (const auto& field : res)
    out.headers.add(std::string(field.name_string()), std::string(field.value()));
  if (followRedirects_ && isRedirect(out.status) && out.headers.has("Location")) {
    // The body of a redirect is never wanted; the next hop follows.
    out.redirecting = true;
    out.skipped = true;
    return out;
  }
  if (request_.wantBody && !request_.wantBody(out.status, out.headers)) {
    out.skipped = true;  // the exchange ends before any body byte is read
    return out;
  }
  readBody(out);
  return out;
}

void HopRunner::readBody(HopAnswer& out) {
  const std::string where = "answer body";
  bool tooLarge = false;
  bool sinkRefused = false;
  const auto keep = [&](std::string_view piece) {
    if (request_.onBody) {
      if (!request_.onBody(piece)) sinkRefused = true;
      return !sinkRefused;
    }
    if (out.body.size() + piece.size() > request_.maxBodyBytes) {
      tooLarge = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  std::optional<GzipStreamDecoder> gunzip;
  if (request_.decoding == HttpDecoding::Transparent) {
    const auto encoding = out.headers.get("Content-Encoding");
    if (encoding && (equalsIgnoreCase(*encoding, "gzip") || equalsIgnoreCase(*encoding, "x-gzip")))
      gunzip.emplace();
  }
  bool fedGzip = false;
  Status decodeError;
  const auto deliver = [&](std::string_view piece) {
    if (!gunzip) return keep(piece);
    fedGzip = true;
    decodeError = gunzip->feed(piece, keep);
    return decodeError.ok();
  };
  const auto fail = [&](const std::string& why) {
    if (tooLarge)
      out.bodyError =
          Error("answer body larger than " + std::to_string(request_.maxBodyBytes) + " bytes");
    else if (sinkRefused)
      out.bodyError = Error("body refused by the receiver");
    else
      out.bodyError = Error(why);
  };
  std::string chunk(kIoChunk, '\0');
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    error_code ec = link_.onStream(
        [&](auto& s, auto h) { http::async_read(s, buffer_, *parser_, std::move(h)); });
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = chunk.size() - parser_->get().body().size;
    // Refused by the cap or the receiver (which fail() names), or bad gzip.
    if (got > 0 && !deliver(std::string_view(chunk.data(), got)))
      return fail(decodeError.ok() ? where : where + ": " + decodeError.error().message);
    if (ec == http::error::partial_message)
      return fail(where + ": transfer closed before the body was complete");
    if (ec == http::error::buffer_overflow)
      return fail(where + ": a chunk-size or trailer line longer than " +
                  std::to_string(kMaxBuffered) + " bytes");
    if (ec) return fail(ioError(where, ec).message);
  }
  if (gunzip && fedGzip) {
    if (auto ended = gunzip->finish(); !ended.ok())
      return fail(where + ": " + ended.error().message);
  }
}

Result<HopAnswer> HopRunner::run() {
  auto parsed = parseHttpUrl(hop_.url);
  if (!parsed) return Error("bad URL: " + parsed.error().message);
  const HttpUrl& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https")
    return Error("unsupported scheme \"" + url.scheme + "\"");

  bool absolute = false;
  std::optional<std::string> proxyAuth;
  if (connected_) {
    // A kept connection: set up already, and never through a proxy.
  } else if (!request_.unixSocket.empty()) {
    asio::generic::stream_protocol::endpoint to;
    try {
      const asio::local::stream_protocol::endpoint local(request_.unixSocket);
      to = asio::generic::stream_protocol::endpoint(local.data(), local.size());
    } catch (const std::exception& e) {
      return Error("bad socket path " + request_.unixSocket + ": " + e.what());
    }
    if (auto ec = link_.connect(to)) return ioError("connecting to " + request_.unixSocket, ec);
  } else {
    // Chosen per hop: a redirect may change the scheme or the host.
    const ProxyChoice choice = proxyFor(url.scheme);
    if (!choice.proxy.empty() && !bypassesProxy(choice.noProxy, url.host)) {
      auto proxy = parseHttpUrl(choice.proxy);
      if (!proxy) return Error("bad proxy URL: " + proxy.error().message);
      if (proxy->scheme != "http")
        return Error("unsupported proxy scheme \"" + proxy->scheme +
                     "\" (only http proxies are used)");
      if (proxy->user) proxyAuth = basicCredentials(*proxy->user, proxy->password);
      if (auto st = connectDirect(proxy->host, proxy->port, "proxy "); !st.ok()) return st.error();
      if (url.scheme == "https") {
        if (auto st = openTunnel(url, proxyAuth); !st.ok()) return st.error();
        proxyAuth.reset();  // for the proxy only, never inside the tunnel
      } else {
        absolute = true;
      }
    } else if (auto st = connectDirect(url.host, url.port, ""); !st.ok()) {
      return st.error();
    }
  }
  if (url.scheme == "https" && !connected_) {
    if (auto st = startTls(url); !st.ok()) return st.error();
  }

  const Status sent = sendRequest(requestHead(url, absolute, proxyAuth));
  if (!sent.ok() && (sourceError_ || link_.timedOut())) return sent.error();
  // A server may answer before it has read the whole request (a refusal),
  // and close: its answer counts more than the write that failed.
  auto answer = readAnswer();
  if (!answer && !sent.ok()) return sent.error();
  return answer;
}

// Where a connection for the URL would lead when it can be kept: the
// scheme, host and port or the socket, and the trust it was checked
// against. Empty when it cannot: a bad URL, or a route through a proxy.
std::string keptRoute(const HttpRequest& request, const std::string& url) {
  auto parsed = parseHttpUrl(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return {};
  std::string route = parsed->scheme + "://" + parsed->host + ":" + parsed->port;
  if (!request.unixSocket.empty()) {
    route += " via " + request.unixSocket;
  } else {
    const ProxyChoice choice = proxyFor(parsed->scheme);
    if (!choice.proxy.empty() && !bypassesProxy(choice.noProxy, parsed->host)) return {};
  }
  return route + " trusting " + request.caFile;
}

}  // namespace

void HttpHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

struct HttpConnection::Kept {
  std::string route;
  std::unique_ptr<Link> link;
};

HttpConnection::HttpConnection() = default;
HttpConnection::~HttpConnection() = default;
void HttpConnection::drop() { kept_.reset(); }

bool sameOrigin(const std::string& a, const std::string& b) {
  const auto first = originOf(a);
  const auto second = originOf(b);
  return first && second && *first == *second;
}

namespace {

// The connection kept in `keeper` when it leads to `route` and the server
// has left it open; null otherwise. The keeper holds nothing afterwards:
// the hop hands the connection back only once its answer is read whole.
std::unique_ptr<Link> takeKept(HttpConnection* keeper, const std::string& route,
                               std::optional<SteadyClock::time_point> deadline) {
  std::unique_ptr<Link> link;
  if (!route.empty() && keeper->kept_ && keeper->kept_->route == route) {
    link = std::move(keeper->kept_->link);
    link->setDeadline(deadline);
    if (!link->idleAndOpen()) link.reset();
  }
  if (keeper) keeper->drop();
  return link;
}

// Why a redirect from `from` to `to` is not followed, if it is not.
Status redirectAllowed(const std::optional<Origin>& from, const std::optional<Origin>& to,
                       const std::string& toUrl) {
  // What went encrypted must not be sent again in the clear, whoever asks
  // for it.
  if (from && from->scheme == "https" && (!to || to->scheme != "https"))
    return Error("refusing redirect from https to " +
                 (to ? to->scheme : std::string("another scheme")) + ": " + redactedUrl(toUrl));
  if (!to || (to->scheme != "http" && to->scheme != "https"))
    return Error("refusing redirect to " + redactedUrl(toUrl) +
                 ": only http and https are followed");
  return {};
}

// As browsers do: after a 301, 302 or 303 a request other than GET or HEAD
// becomes a GET without the body, and without the headers that described it.
void downgradeToGet(int status, Hop& hop) {
  if ((status != 301 && status != 302 && status != 303) || hop.method == "GET" ||
      hop.method == "HEAD")
    return;
  hop.method = "GET";
  hop.body.reset();
  std::erase_if(hop.headers, [](const auto& h) {
    return equalsIgnoreCase(h.first, "Content-Type") ||
           equalsIgnoreCase(h.first, "Content-Encoding") ||
           equalsIgnoreCase(h.first, "Content-Length");
  });
}

// One exchange from its first hop to its answer, redirects followed: what
// lasts from hop to hop, and the steps of each hop.
class Exchange {
 public:
  explicit Exchange(const HttpRequest& request)
      : request_(request),
        deadline_(request.timeLimit.count() > 0
                      ? std::optional(SteadyClock::now() + request.timeLimit)
                      : std::nullopt),
        firstOrigin_(originOf(request.url)),
        hop_{request.method, request.url, request.headers, request.body, request.basicAuth},
        // A streamed body cannot be sent twice, so its redirect is the answer.
        follow_(request.maxRedirects >= 0 && !request.bodySource) {}

  Result<HttpResponse> run();

 private:
  Result<HopAnswer> runHop(HttpConnection* keeper);
  bool sendAgain(const Result<HopAnswer>& answer, bool reused, const HopRunner& runner,
                 const Link& link) const;
  void keepOrClose(HttpConnection* keeper, const std::string& route, const HopAnswer& answer,
                   const HopRunner& runner, std::unique_ptr<Link> link) const;
  Status followRedirect(const HopAnswer& answer);
  HttpResponse responseOf(HopAnswer answer, const std::string& where) const;

  const HttpRequest& request_;
  const std::optional<SteadyClock::time_point> deadline_;
  const std::optional<Origin> firstOrigin_;
  Hop hop_;
  const bool follow_;
};

Result<HttpResponse> Exchange::run() {
  for (int redirects = 0;; ++redirects) {
    const std::string where = hop_.method + " \"" + redactedUrl(hop_.url) + "\": ";
    if (deadline_ && SteadyClock::now() >= *deadline_)
      return Error(where + "time limit reached while following redirects");
    // Only the first hop may use, or leave, a kept connection: a redirect
    // leads elsewhere by nature.
    auto answer = runHop(redirects == 0 ? request_.connection : nullptr);
    if (!answer) return Error(where + answer.error().message);
    if (!answer->redirecting) return responseOf(std::move(*answer), where);
    if (redirects >= request_.maxRedirects)
      return Error(where + "stopped after " + std::to_string(request_.maxRedirects) + " redirects");
    if (auto followed = followRedirect(*answer); !followed.ok())
      return Error(where + followed.error().message);
  }
}

// The hop over the kept connection when it serves, else over a new one.
Result<HopAnswer> Exchange::runHop(HttpConnection* keeper) {
  const std::string route = keeper ? keptRoute(request_, hop_.url) : std::string();
  std::unique_ptr<Link> link = takeKept(keeper, route, deadline_);
  const bool reused = link != nullptr;
  if (!reused) link = std::make_unique<Link>(deadline_);
  // A request made anew for a second try; declared before the runner
  // that may refer to it.
  std::optional<HttpRequest> again;
  std::optional<HopRunner> runner;
  runner.emplace(request_, hop_, *link, reused, request_.timeLimit, follow_);
  auto answer = runner->run();
  if (sendAgain(answer, reused, *runner, *link)) {
    const HttpRequest* used = &request_;
    if (request_.bodySource) {
      again.emplace(request_);
      again->bodySource = request_.remakeBody();
      used = &*again;
    }
    link = std::make_unique<Link>(deadline_);
    runner.emplace(*used, hop_, *link, false, request_.timeLimit, follow_);
    answer = runner->run();
  }
  if (!answer) return answer;
  keepOrClose(keeper, route, *answer, *runner, std::move(link));
  return answer;
}

// The server closed the kept connection as the request went out: the
// request was not answered, so it goes once more on a new connection, a
// streamed body only when it can be made anew.
bool Exchange::sendAgain(const Result<HopAnswer>& answer, bool reused, const HopRunner& runner,
                         const Link& link) const {
  return !answer && reused && !runner.answerStarted() && !link.timedOut() &&
         (!request_.bodySource || request_.remakeBody);
}

// The connection goes back to the keeper when it may carry the next
// exchange: the whole answer read, no redirect, the server keeping it open.
void Exchange::keepOrClose(HttpConnection* keeper, const std::string& route,
                           const HopAnswer& answer, const HopRunner& runner,
                           std::unique_ptr<Link> link) const {
  if (!route.empty() && !answer.redirecting && answer.bodyError.ok() && !answer.skipped &&
      runner.reusable()) {
    keeper->kept_ =
        std::make_unique<HttpConnection::Kept>(HttpConnection::Kept{route, std::move(link)});
  } else {
    link->close();
  }
}

// Makes the hop the one the redirect points at, or says why it is not
// followed.
Status Exchange::followRedirect(const HopAnswer& answer) {
  auto next = resolveHttpReference(hop_.url, *answer.headers.get("Location"));
  if (!next) return Error("bad redirect location: " + next.error().message);
  std::string nextUrl = std::move(*next);
  const std::optional<Origin> nextOrigin = originOf(nextUrl);
  if (auto allowed = redirectAllowed(originOf(hop_.url), nextOrigin, nextUrl); !allowed.ok())
    return allowed;
  // Leaving the caller's origin loses its credentials for good: a later
  // hop back to the origin came through a host that was not trusted.
  if (!firstOrigin_ || *firstOrigin_ != *nextOrigin) {
    std::erase_if(hop_.headers,
                  [&](const auto& h) { return isCredential(h.first, request_.credentialHeaders); });
    hop_.basicAuth.reset();
  }
  downgradeToGet(answer.status, hop_);
  hop_.url = std::move(nextUrl);
  return {};
}

// The last hop's answer as the caller gets it. A body decoded here no
// longer has the encoding or the length the server gave.
HttpResponse Exchange::responseOf(HopAnswer answer, const std::string& where) const {
  HttpResponse out;
  out.status = answer.status;
  out.statusLine = std::move(answer.statusLine);
  out.headers = std::move(answer.headers);
  out.body = std::move(answer.body);
  out.bodySkipped = answer.skipped;
  if (request_.decoding == HttpDecoding::Transparent) {
    const auto encoding = out.headers.get("Content-Encoding");
    if (encoding && !encoding->empty() && !equalsIgnoreCase(*encoding, "identity")) {
      out.headers.remove("Content-Encoding");
      out.headers.remove("Content-Length");
    }
  }
  if (!answer.bodyError.ok()) out.bodyError = Error(where + answer.bodyError->message);
  return out;
}

Result<HttpResponse> exchange(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (auto bad = checkHeader(name, value); !bad.ok()) return bad.error();
  }
  return Exchange(request).run();
}

}  // namespace

Result<HttpResponse> httpRequest(const HttpRequest& request) {
  // Asio and Beast report some failures (memory, limits of their own) by
  // throwing; none of it may leave the platform layer.
  try {
    return exchange(request);
  } catch (const std::exception& e) {
    return Error(request.method + " \"" + redactedUrl(request.url) +
                 "\": internal failure: " + e.what());
  }
}

}  // namespace platform
