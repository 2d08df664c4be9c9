#pragma once
// A real InfluxDB 1.x server (influxd) for the tests of the metrics writer:
// state in a temp dir of its own, HTTP on a free 127.0.0.1 port and on a
// Unix socket, reporting off, the internal monitor database off, no other
// listener (the RPC service bound to another free loopback port).
//
// Threads: create, use and destroy it on one thread. The destructor stops
// the server (SIGTERM, then SIGKILL after a grace period) and reaps it.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "testkit/temp_dir.h"

namespace testkit {

class InfluxServer {
 public:
  // Why influxd cannot run on this machine (not installed, cannot start at
  // all), or nothing when it can.
  static std::optional<std::string> unavailable();

  // Starts the server and waits until /ping answers; a server that cannot
  // be started or never answers fails the test (ADD_FAILURE) and leaves
  // running() false.
  InfluxServer();
  ~InfluxServer();
  InfluxServer(const InfluxServer&) = delete;
  InfluxServer& operator=(const InfluxServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  const std::string& socketPath() const { return socketPath_; }

  // Runs an InfluxQL statement through /query (POST, so statements that
  // change things run too), with times in nanoseconds; the answer's JSON
  // text, or "" when there was no 200 answer (the test has failed then).
  std::string query(const std::string& statement, const std::string& db = "");

  // The end of the server's own log, for failure messages.
  std::string logTail() const;

 private:
  bool start();
  void stop();

  TempDir dir_;
  std::string socketPath_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testkit
