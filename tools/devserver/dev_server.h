#pragma once
// The local management API: the server side of the agent's calls, on
// loopback, for trying the agent and for end-to-end tests.
//
//   GET  /rmm/health             200 while running
//   GET  /rmm/config/<uuid>      the agent's stored configuration, 204 when none
//   POST /rmm/config/<uuid>      stores the configuration (a JSON object)
//   POST /rmm/report/<uuid>      keeps the last inventory report
//   GET  /rmm/update             {"version": ..., "url": ...} as started
//   GET  /dev/reports/<uuid>     the last report, for people and tests (no token)
//
// Every /rmm/ request must carry "X-Tarvelo-Token" with the server's token,
// or gets 401. Request bodies may be gzip ("Content-Encoding: gzip"); answers
// are JSON ("application/json; charset=utf-8"), gzip when the client accepts
// it. One line per request goes to the log stream: method, path, status and a
// short note.
//
// Extension point for the event channel: a GET whose path starts with
// "/rmm/ws/" and that asks for a WebSocket upgrade is, once its token has
// been checked, handed to the handler given to setUpgradeHandler together
// with the connection's socket. The handler runs on the server's I/O thread
// and must not block: it takes over the socket (for instance
// `websocket::stream<tcp_stream> ws(std::move(socket)); ws.async_accept(request, ...)`)
// and keeps working on the socket's executor, which is the server's I/O
// thread. Without a handler such a request gets 404. Extensions may add
// plain routes with addRoute and print through logLine.
//
// Threads: start/stop and the accessors may be called from any thread;
// requests are served on one I/O thread of the server's own. Handlers and
// routes must be registered before start(). stop() (also run by the
// destructor) closes the listener, ends the I/O thread and drops every open
// connection, upgraded ones included; an extension must not touch its
// sockets after that.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace devserver {

inline constexpr const char* kTokenHeader = "X-Tarvelo-Token";
inline constexpr const char* kJsonType = "application/json; charset=utf-8";

struct Options {
  std::string host = "127.0.0.1";  // must be a loopback address
  uint16_t port = 0;               // 0: the kernel picks one; see port()
  std::string token;
  std::string version = "v1.6.1";  // answered by GET /rmm/update
  std::string updateUrl;
  // Receives each request line, whole, one call at a time; standard output
  // (flushed per line) when empty.
  std::function<void(const std::string& line)> log;
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// What a route sees: the request with its body already un-gzipped.
struct RouteRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  const HttpRequest* raw = nullptr;
  std::string body;
};

struct RouteAnswer {
  int status = 200;
  std::string body;  // JSON text, or empty
  std::string note;  // the end of the request's log line
};

using Route = std::function<RouteAnswer(const RouteRequest&)>;
using UpgradeHandler =
    std::function<void(boost::asio::ip::tcp::socket socket, HttpRequest request)>;

class DevServer {
 public:
  explicit DevServer(Options options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds and starts serving. An error for a non-loopback or busy address.
  platform::Status start();
  void stop();

  uint16_t port() const;
  // "http://HOST:PORT", the agent's API URL.
  std::string url() const;

  void setUpgradeHandler(UpgradeHandler handler);
  // Requests whose method matches and whose path starts with pathPrefix go
  // to the route before the built-in ones; the token is checked for /rmm/.
  void addRoute(std::string method, std::string pathPrefix, Route route);
  boost::asio::any_io_executor executor();
  // Writes one line to the log stream, whole, even from several threads.
  void logLine(const std::string& line);

  // The stored state, by UUID in any form Uuid::parse accepts.
  std::optional<std::string> config(const std::string& uuid) const;
  void setConfig(const std::string& uuid, std::string json);
  std::optional<std::string> lastReport(const std::string& uuid) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs a server until SIGINT or SIGTERM: prints "listening on HOST:PORT" as
// its first line, then the request lines. Returns the process exit code.
int serveUntilSignal(const Options& options);

}  // namespace devserver
