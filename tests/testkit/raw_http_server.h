#pragma once
// A server that speaks HTTP only as far as the test scripts it, for clients
// facing answers no well-behaved server gives: a reason phrase of its own, a
// body cut short, a huge body, no answer at all. It reads each request whole
// (a sized or chunked body), records it, then writes the test's bytes as
// they are. It listens on 127.0.0.1 (port chosen by the kernel) or on a
// Unix-domain socket.
//
// Threads: one thread of its own runs every connection; the script is
// called there. Public members may be called from any thread. The
// destructor stops the server and drops open connections.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/http_server.h"

namespace testkit {

struct RawAnswer {
  // Written as they are: status line, header fields, blank line, body.
  std::string bytes;
  // This many bytes of filler written after `bytes`, a piece at a time, so
  // a test can send a huge body without holding it.
  std::size_t filler = 0;
  // After writing, keep the connection open until the client closes it,
  // instead of closing it; with empty `bytes`, a server that never answers.
  bool hold = false;
  // After writing, keep the connection open, and close it as soon as the
  // next request on it begins, unanswered: a server ending a kept-alive
  // connection just as the client reuses it.
  bool closeAtNextRequest = false;
};

// "HTTP/1.1 <status line>" with the headers given, a Content-Length and the body.
RawAnswer rawAnswer(const std::string& statusLine, const std::string& body,
                    const HeaderFields& headers = {});

using RawScript = std::function<RawAnswer(const RecordedRequest&)>;

class RawHttpServer {
 public:
  // On 127.0.0.1.
  explicit RawHttpServer(RawScript script);
  // On a Unix-domain socket created at `socketPath` (replacing a stale one).
  RawHttpServer(const std::string& socketPath, RawScript script);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // Replaces the script for the requests that arrive from now on.
  void setScript(RawScript script);

  uint16_t port() const;    // 0 on a Unix socket
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<RecordedRequest> requests() const;
  // Connections accepted and not yet closed by either side.
  int openConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
