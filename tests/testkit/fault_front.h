#pragma once
// A loopback TCP front between a client under test and the server it talks
// to (the local management API, InfluxDB). The first request head of each
// connection is read and shown to the test's plan, which either passes the
// connection through to the upstream port untouched (WebSocket upgrades
// included), or answers it the way a failing server does: bytes of the test's
// choosing, a body that never ends, no answer at all, a dropped connection,
// or an upgrade accepted and then never spoken on.
//
// The front can also go down (its port stays reserved, connections to it are
// refused) and come back on the same port, and it can disturb the WebSocket
// channels it passes through, always between two of the server's frames so
// the server's own traffic stays intact: half a frame and a dropped
// connection, a flood of frames, one huge frame.
//
// Threads: an accept thread and one thread per connection, all its own; the
// plan is called on a connection's thread. Every public member may be called
// from any thread. The destructor drops every connection and waits for the
// threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

struct FrontRequest {
  std::string method;
  std::string target;    // as in the request line, query included
  bool upgrade = false;  // asks for a WebSocket upgrade
};

struct FrontAction {
  enum class Kind { Pass, Answer, Hold, Drop, SilentUpgrade };
  Kind kind = Kind::Pass;
  std::string bytes;  // Answer: written as they are
  // Answer: after `bytes`, one more byte every 50 ms until the client leaves
  // (a body that never ends, and never idles long enough to look dead).
  bool trickle = false;
};

FrontAction passThrough();
// Writes `bytes` and closes.
FrontAction answerWith(std::string bytes);
// "HTTP/1.1 <status line>" with `headers` (whole lines, CRLF-terminated) and
// a Content-Length that announces far more than ever comes.
FrontAction endlessBody(const std::string& statusLine, const std::string& headers);
// Reads the request and never answers.
FrontAction neverAnswer();
// Closes the connection once the request head is read.
FrontAction dropConnection();
// Answers the upgrade with 101 and a valid accept key, then stays silent.
FrontAction silentUpgrade();

using FrontPlan = std::function<FrontAction(const FrontRequest&)>;

class FaultFront {
 public:
  explicit FaultFront(uint16_t upstreamPort);
  ~FaultFront();
  FaultFront(const FaultFront&) = delete;
  FaultFront& operator=(const FaultFront&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  // The plan for connections that arrive from now on; empty passes them all.
  void setPlan(FrontPlan plan);
  // Down: every open connection is dropped and new ones are refused (nothing
  // listens on the port, which stays bound). Returns once it is so.
  void setDown(bool down);
  // Drops every open connection, passed-through channels included.
  void dropAll();

  // Request heads seen so far whose method matches and whose target starts
  // with `targetPrefix`, and how many of them the plan answered with `kind`.
  int seen(const std::string& method, const std::string& targetPrefix) const;
  int seen(const std::string& method, const std::string& targetPrefix,
           FrontAction::Kind kind) const;

  // On every open channel, between two of the server's frames: writes
  // `bytes` to the client. False when there was no channel or a write failed.
  bool sendToChannels(const std::string& bytes);
  // Writes half of a frame to every open channel's client, then drops it.
  bool cutChannelsMidFrame();
  // Writes `frame` to every open channel's client again and again for
  // `duration`; the number of frames written to the busiest one.
  std::size_t floodChannels(const std::string& frame, std::chrono::milliseconds duration);

  struct Conn;
  struct State;

 private:
  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
  bool runOnChannels(const std::function<bool(Conn&)>& job);

  std::shared_ptr<State> state_;
  uint16_t upstreamPort_;
  uint16_t port_ = 0;
};

}  // namespace testkit
