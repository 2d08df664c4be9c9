#pragma once
// A WebSocket client (RFC 6455) for ws:// and wss:// URLs.
//
// The connection is direct (no proxy), offers no subprotocol and no extension,
// and verifies TLS against the system's trust store with the URL's host as
// server name. Only the opening handshake has a deadline; after it, reads and
// writes wait as long as the peer takes, and close() is the way to end them.
//
// Control frames are handled here: a ping is answered by a pong with the same
// payload, a close by a close repeating its status code, each written with a
// short deadline (one second). Pongs are ignored, empty data messages skipped.
// The socket is read from the end of the handshake on, whether or not a
// read() waits, so a ping is answered while the caller is still busy with the
// last message; messages read meanwhile wait for the next read() (up to
// maxMessageSize bytes or 1024 messages, after which reading pauses).
//
// What the server sends is bounded: a message larger than maxMessageSize
// fails the read and closes the connection, decided on the length a frame
// announces, before its payload is buffered.
//
// The socket is close-on-exec, and it is shut down before it is closed, so a
// copy of the descriptor elsewhere cannot keep the connection alive. It has
// TCP keepalive on (WsOptions::keepalive), so a dead path fails a read.
//
// Threads: all socket work happens on one I/O thread owned by the client (a
// thread of the agent's group that the client joins, see thread_group.h),
// so the blocking calls below only hand work to it and wait.
//  - read(): one caller at a time (the connection's reader). It takes what
//    the I/O thread has read, without waking it.
//  - write(): any thread; frames go out whole and in the order of the calls.
//  - close(): any thread, any number of times; ends a pending read or write.
// Destroy the client only once no read or write is in progress.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

struct WsHeader {
  std::string name;
  std::string value;
};

struct WsOptions {
  // Added to the upgrade request as they are. connect() refuses a name that
  // is no HTTP token, a value holding CR, LF or NUL, and a field (name and
  // value) over 16 KiB.
  std::vector<WsHeader> headers;
  // Covers name resolution, TCP connect, TLS and the HTTP upgrade together.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(20);
  // Deadline of the pong and close answers.
  std::chrono::nanoseconds controlWriteTimeout = std::chrono::seconds(1);
  // The largest data message accepted (its fragments joined), in bytes.
  std::size_t maxMessageSize = std::size_t{64} << 20;
  // A PEM file of trusted certificates used instead of the system's store
  // (tests with a throw-away certificate).
  std::string caFile;
  // TCP keepalive: after `idle` without traffic the kernel probes the peer
  // every `interval`, and after `count` probes unanswered the connection
  // fails, and with it a pending read. A connection that only listens would
  // otherwise never notice a path that silently drops it (a NAT or load
  // balancer timing out the flow, a host that changed networks), and the
  // probes keep such an idle mapping fresh. The kernel takes 1 to 32767 s
  // and 1 to 127 probes; an idle of zero leaves keepalive off.
  struct Keepalive {
    std::chrono::seconds idle{60};
    std::chrono::seconds interval{10};
    int count = 3;
  };
  Keepalive keepalive;
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

struct WsWriteOutcome {
  Status error;
  // The transport is gone (end of stream, reset, closed socket or any other
  // network failure), as opposed to a refusal of this one write.
  bool transportLost = false;

  bool ok() const { return error.ok(); }
};

class WsClient {
 public:
  // Dials `url` and performs the opening handshake within the time-out.
  static Result<std::unique_ptr<WsClient>> connect(const std::string& url,
                                                   const WsOptions& options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next data message (fragments joined). Fails when the connection ends:
  // a received close (after it was answered), a protocol error, a message
  // over maxMessageSize, a network error or close().
  Result<WsMessage> read();

  // Sends one unfragmented text or binary frame and waits until it is written.
  WsWriteOutcome write(std::string_view data, bool binary);

  // The same without waiting: the frame is queued in order with the others
  // and the call returns. A write that fails on the network closes the
  // connection, which the next read() reports. For answers nobody waits on:
  // the caller is free for the next message while the frame goes out.
  void send(std::string data, bool binary);

  // Closes the network connection at once; no close frame is sent.
  void close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The parts of a ws:// or wss:// URL that the client dials. A URL holding a
// control character or a space is refused: host and target are written into
// the request as they are.
struct WsUrl {
  bool tls = false;
  std::string host;       // without brackets for an IPv6 literal
  std::string port;       // explicit or the scheme's default
  std::string hostField;  // the Host header: host and port as written in the URL
  std::string target;     // path and query, "/" at least
};

Result<WsUrl> parseWsUrl(const std::string& url);

}  // namespace platform
