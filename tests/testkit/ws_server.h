#pragma once
// A real WebSocket server on 127.0.0.1 (port chosen by the kernel) for tests
// of WebSocket clients. The test drives it frame by frame: it sends any frame
// (or any raw bytes), and reads back every frame the client sent, unmasked,
// with its opcode. The upgrade request is recorded with its headers as the
// client spelled them, and the upgrade can be accepted, answered with any raw
// HTTP text, or left unanswered. WsServer(withTls) serves wss:// with a
// throw-away certificate.
//
// The frame code here is written apart from the client's on purpose, so that
// one misreading of the framing rules cannot hide on both sides.
//
// Threads: the server runs on one thread of its own. Every public member may
// be called from any thread; the send calls return once the bytes are
// written. The latest upgraded connection is "the client".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/http_server.h"

namespace testkit {

// The Sec-WebSocket-Accept value that answers a client's Sec-WebSocket-Key.
std::string webSocketAcceptKey(std::string_view key);

namespace ws_opcode {
constexpr int continuation = 0x0;
constexpr int text = 0x1;
constexpr int binary = 0x2;
constexpr int close = 0x8;
constexpr int ping = 0x9;
constexpr int pong = 0xA;
}  // namespace ws_opcode

struct WsFrame {
  int opcode = 0;
  std::string payload;  // unmasked
  bool fin = true;
  bool masked = false;
};

struct WsUpgradeRequest {
  std::string target;
  HeaderFields headers;                             // names as the client spelled them, in order
  std::string header(std::string_view name) const;  // first value, case ignored
};

// Bytes of one server-to-client frame (unmasked).
std::string wsFrameBytes(int opcode, std::string_view payload, bool fin = true);
// Only the header of such a frame, announcing `length` payload bytes, which
// need never follow (a peer claiming more than it sends).
std::string wsFrameHeaderBytes(int opcode, uint64_t length, bool fin = true);

class WsServer {
 public:
  // How long the waits below wait by default: only a failing test waits it
  // out, so it is long enough for a sanitized client on a machine busy with
  // other tests.
  static constexpr std::chrono::milliseconds kWait{15000};

  explicit WsServer(bool withTls = false);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:PORT" (wss with TLS) followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The certificate of the TLS variant, to be trusted through a CA file.
  const TlsIdentity& identity() const;

  // How upgrade requests are answered from now on: accepted (the default,
  // followed in the same write by `greeting` bytes), answered with `raw`
  // HTTP text and closed, or never answered.
  void acceptUpgrades(std::string greeting = {});
  void answerUpgradesWith(std::string raw);
  void stallUpgrades();
  // Requests that ask for no upgrade (a health check on the same port as the
  // event channel) are answered by `handler`, one per connection.
  void answerPlainRequests(Handler handler);

  // An upgraded client connected (since the start).
  bool waitForClient(std::chrono::milliseconds timeout = kWait);
  std::vector<WsUpgradeRequest> upgradeRequests() const;

  // On the latest client; false (and a test failure) when there is none or
  // the write failed.
  bool sendText(std::string_view payload);
  bool sendBinary(std::string_view payload);
  bool sendPing(std::string_view payload);
  // No code: a close frame without payload.
  bool sendClose(std::optional<uint16_t> code, std::string_view reason = {});
  bool sendFrame(int opcode, std::string_view payload, bool fin = true);
  bool sendRaw(std::string bytes);
  // As sendText, for a client that may be gone: a failure is no test failure.
  bool trySendText(std::string_view payload);
  // Drops the latest client's TCP connection.
  void dropClient();
  // Stops (and restarts) reading from the latest client, so that its writes
  // back up once the socket buffers are full.
  void pauseReading(bool paused);

  // The oldest frame not yet taken, waiting for one up to `timeout`.
  std::optional<WsFrame> nextFrame(std::chrono::milliseconds timeout = kWait);
  // Every frame the latest client sent, taken or not.
  std::vector<WsFrame> receivedFrames() const;
  // The latest client closed its connection (or sent bytes that are no frame).
  bool waitForDisconnect(std::chrono::milliseconds timeout = kWait);

  struct Impl;

 private:
  bool trySendRaw(std::string bytes);
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit
