#pragma once
// One HTTP/1.1 exchange over TCP, TLS or a Unix-domain socket, run on the
// caller's thread. A call uses a fresh connection and keeps nothing between
// calls but the process's TLS context (tls_context.h), so it may be called
// from any thread at once; a caller that talks to one server again and again
// may keep the connection in an HttpConnection of its own instead.
//
// What every exchange gets:
//  - one time limit over the whole exchange, connecting to the last byte of
//    the body;
//  - redirects followed (POST becomes GET on 301/302/303), at most
//    `maxRedirects` in a row, more is an error;
//  - once a redirect leads away from the first URL's origin (see
//    sameOrigin), the credential headers Authorization, Cookie,
//    Proxy-Authorization and those the caller names are no longer sent, on
//    that hop and on every later one;
//  - a redirect from https to anything else is an error;
//  - proxies from the environment as proxy_env.h chooses them (HTTP_PROXY,
//    HTTPS_PROXY, NO_PROXY, either letter case; never ALL_PROXY);
//  - TLS verified against the system's trust store (tls_context.h), the
//    certificate naming the URL's host or address;
//  - only http and https, for the first URL and for every redirect, since
//    URLs come from the configuration and from the server.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

// Header fields in the order received. Lookup ignores letter case; the
// first field of a name wins, as with most HTTP libraries.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

enum class HttpDecoding {
  // gzip is asked for and the body handed back decoded; a decoded
  // answer's Content-Encoding and Content-Length no longer describe the body
  // and are dropped from the answer's headers.
  Transparent,
  // Nothing is asked for and nothing decoded: the caller sets
  // Accept-Encoding itself and decodes the body itself.
  Raw,
};

inline constexpr std::chrono::milliseconds kHttpDefaultTimeLimit{3000};
inline constexpr int kHttpMaxRedirects = 10;
// Bodies kept in memory are bounded; a larger answer is an error rather
// than a way to exhaust the host's memory. Streams to `onBody` are not.
inline constexpr std::size_t kHttpMaxBodyInMemory = 64u << 20;

// A request body produced while it is sent: fills `buf` with up to `cap`
// bytes and returns how many, 0 once the body is complete, or an Error that
// aborts the exchange. Called on the caller's thread, inside httpRequest.
using BodySource = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

class HttpConnection;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after the client's own (Host, Authorization,
  // Accept, Accept-Encoding; one given here replaces the client's Host,
  // Accept or Accept-Encoding). A name given twice is sent
  // twice. Names and values with CR, LF or NUL are refused, so a value from
  // the configuration cannot add header lines.
  std::vector<std::pair<std::string, std::string>> headers;
  // Names (any letter case) of further headers in `headers` that prove who
  // the caller is, such as an application's token header: like
  // Authorization, Cookie and Proxy-Authorization, they are dropped once a
  // redirect leaves the first URL's origin.
  std::vector<std::string> credentialHeaders;
  // Sent with a Content-Length; GET and HEAD normally go without.
  std::optional<std::string> body;
  // When set, the body comes from here instead, with chunked transfer over
  // HTTP/1.1, and `body` is ignored. A streamed body cannot be sent twice,
  // so redirects are not followed: a redirect is handed back as the answer.
  BodySource bodySource;
  // Sent as an Authorization header. Like the credential headers, dropped
  // once a redirect leaves the first URL's origin.
  std::optional<BasicAuth> basicAuth;
  // When set, the connection goes to this Unix-domain stream socket instead
  // of the URL's host and port, never through a proxy; the URL still gives
  // the request's target and Host header.
  std::string unixSocket;
  // Over the whole exchange; zero means no limit.
  std::chrono::milliseconds timeLimit = kHttpDefaultTimeLimit;
  HttpDecoding decoding = HttpDecoding::Transparent;
  // 301, 302, 303, 307 and 308 with a Location are followed; a negative
  // value follows none and hands back the redirect as the answer.
  int maxRedirects = kHttpMaxRedirects;
  std::size_t maxBodyBytes = kHttpMaxBodyInMemory;
  // Called once with the final answer's status and headers. Returning false
  // ends the exchange there: the body is not read and the answer counts as
  // received with an empty body.
  std::function<bool(int status, const HttpHeaders& headers)> wantBody;
  // When set, body bytes go here as they arrive instead of into
  // HttpResponse::body (for large downloads); wantBody, when set, has seen
  // the status before the first call. Returning false aborts the exchange
  // with a body error.
  std::function<bool(std::string_view chunk)> onBody;
  // A CA bundle to trust instead of the system's store. Tests only: the
  // agent always verifies against the system's store.
  std::string caFile;
  // When set, the exchange goes over the connection kept there if it leads
  // to the same place and the server left it open, and a connection the
  // server lets live is kept there afterwards (see HttpConnection).
  HttpConnection* connection = nullptr;
  // Makes a streamed body anew. With it, an exchange on a kept connection
  // that the server closed before answering is sent once more on a new
  // connection, as it is for a body held in `body`; without it, a streamed
  // body is never sent twice and that exchange fails.
  std::function<BodySource()> remakeBody;
};

// A connection kept open between exchanges with one server: the next
// exchange to the same scheme, host and port (or Unix socket), made
// directly, skips the connection set-up, its name look-up and its TLS
// handshake. Kept only when the server allows it (HTTP/1.1 without
// "Connection: close", the answer read whole, no redirect) and never
// through a proxy. A connection the server has closed meanwhile is noticed
// before it is used, or by a request that got no answer at all, which is
// then sent again on a new one. One exchange at a time: the caller keeps it
// on its own thread.
class HttpConnection {
 public:
  HttpConnection();
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Whether a connection is kept now.
  bool holding() const { return kept_ != nullptr; }
  void drop();

  // The client's side of it, defined with the client.
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

struct HttpResponse {
  int status = 0;
  // The status line after the protocol version, as the server wrote it:
  // "500 Internal Server Error", "404 Not Here", or "500" with no reason.
  std::string statusLine;
  HttpHeaders headers;
  std::string body;
  // Set when wantBody declined the body.
  bool bodySkipped = false;
  // Set when the answer's status and headers arrived but reading the body
  // failed (time limit, broken connection, bad gzip data, too large, onBody
  // refused). `body` then holds what was read.
  Status bodyError;
};

// Sends the request. An Error means no answer was received: a bad URL, a
// refused scheme or header, name resolution, connection, TLS, the time limit
// or too many redirects, saying which.
Result<HttpResponse> httpRequest(const HttpRequest& request);

// Whether two URLs lead to the same scheme, host and port: a port left to
// the scheme equals the same port written out, and letter case in the
// scheme and host does not count. A URL that cannot be read has no origin
// and matches nothing.
bool sameOrigin(const std::string& a, const std::string& b);

}  // namespace platform
