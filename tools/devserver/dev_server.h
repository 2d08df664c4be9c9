#pragma once
// The local management API: the server side of the agent's calls, on
// loopback, for trying the agent and for end-to-end tests.
//
//   GET  /rmm/health             200, or the status it was switched to
//   PUT  /dev/health             body 200, 500 or 401: what the health check answers
//   PUT  /dev/config/<uuid>      replaces the agent's stored configuration (a
//                                JSON object), as a change made on the server
//   GET  /rmm/config/<uuid>      the agent's stored configuration, 204 when none
//   POST /rmm/config/<uuid>      stores the configuration (a JSON object)
//   POST /rmm/report/<uuid>      keeps the last inventory report
//   GET  /rmm/update             {"version": ..., "url": ..., "sha256": ...} as
//                                started; "sha256" only when an executable is served
//   GET  /dev/download/<name>    the served executable (no token: the agent's
//                                download carries none), 404 when none
//   GET  /dev/reports/<uuid>     the last report, for people and tests (no token)
//
// Every /rmm/ request, and every /dev/ request but /dev/reports/ and
// /dev/download/, must carry "X-Tarvelo-Token" with the server's token, or
// gets 401. Request bodies may be gzip ("Content-Encoding: gzip"); answers
// are JSON ("application/json; charset=utf-8"), gzip when the client accepts
// it. One line per request goes to the log stream: method, path, status and a
// short note.
//
// Extension points: plain routes (addRoute), lines on the log stream
// (logLine), and WebSocket upgrades, whose hook takes Asio types and so lives
// in devserver/upgrade.h; this header stays free of Asio and Beast, which
// every file including it would otherwise compile.
//
// Threads: start/stop and the accessors may be called from any thread;
// requests are served on one I/O thread of the server's own. Handlers and
// routes must be registered before start(). stop() (also run by the
// destructor) closes the listener, ends the I/O thread and drops every open
// connection, upgraded ones included; an extension must not touch its
// sockets after that.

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
  // Empty: <url()>/dev/download/tarvelo-agent_GOOS_GOARCH when an
  // executable is served, so the agent's placeholders are exercised too.
  std::string updateUrl;
  // An executable offered for download; read and digested by start(), which
  // fails when it cannot be read.
  std::string serveExe;
  int healthStatus = 200;  // 200, 500 or 401: see validHealthStatus
  // Receives each request line, whole, one call at a time; standard output
  // (flushed per line) when empty.
  std::function<void(const std::string& line)> log;
};

// What a route sees: the request with its body already un-gzipped.
struct RouteRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::string body;
};

struct RouteAnswer {
  int status = 200;
  std::string body;         // JSON text, or empty
  std::string note;         // the end of the request's log line
  std::string contentType;  // empty: JSON
};

using Route = std::function<RouteAnswer(const RouteRequest&)>;

// The health answers the server can be switched to: healthy, failing, and
// refusing the token.
bool validHealthStatus(int status);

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

  // Requests whose method matches and whose path starts with pathPrefix go
  // to the route before the built-in ones; the token is checked for /rmm/.
  void addRoute(std::string method, std::string pathPrefix, Route route);
  // Writes one line to the log stream, whole, even from several threads.
  void logLine(const std::string& line);

  // The stored state, by UUID in any form Uuid::parse accepts.
  std::optional<std::string> config(const std::string& uuid) const;
  void setConfig(const std::string& uuid, std::string json);
  // What GET /rmm/health answers from now on.
  void setHealthStatus(int status);
  // The SHA-256 of the served executable, empty when none; set by start().
  std::string servedSha256() const;
  std::optional<std::string> lastReport(const std::string& uuid) const;

  struct Impl;

 private:
  friend struct UpgradeAccess;
  std::unique_ptr<Impl> impl_;
};

// Runs a server until SIGINT or SIGTERM: prints "listening on HOST:PORT" as
// its first line, then the request lines. Returns the process exit code.
int serveUntilSignal(const Options& options);

}  // namespace devserver
