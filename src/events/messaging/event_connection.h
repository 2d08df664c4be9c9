#pragma once
// The agent's side of one event connection: a WebSocket connection, the
// one-byte acknowledgement, the namespaces joined on it, the requests waiting
// for an answer, and the reader that dispatches what the server sends.
//
// Threads and lifetime:
//  - Open starts the reader thread. It reads frames one at a time and runs
//    every handler on itself, in arrival order; it ends at the first read
//    failure and closes the connection then.
//  - ConnectNamespace, Emit (events/messaging/event_namespace.h) and Close may
//    be called from any thread; each frame goes out whole.
//  - The reader holds the connection alive until it ends, so a connection
//    lives at least until it is closed. Call Close when done with it. Close
//    does not wait for a handler that is still running; the reader ends after
//    it; the reader is a thread of platform::agentThreads(), which lets the
//    end of the process wait for it.
//  - The close notification is raised once, when the connection closes for
//    any reason; it can be waited for alone or with other signals.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "events/messaging/event_handler.h"
#include "events/messaging/event_message.h"
#include "events/messaging/event_namespace.h"
#include "platform/net/ws_client.h"
#include "platform/result.h"
#include "platform/sync_events.h"

namespace events {

class EventConnection : public std::enable_shared_from_this<EventConnection> {
 public:
  // How long Open waits for the acknowledgement and ConnectNamespace for the
  // server's answer, unless told otherwise.
  static constexpr std::chrono::seconds kDefaultAnswerWait{20};

  // Dials `url` ("ws://" is put in front of a URL that starts with neither
  // "ws://" nor "wss://"), performs the WebSocket handshake with `transport`'s
  // headers and time-out, starts the reader and sends "M". Returns once the
  // server accepted ("A" and the connection id), refused ("H" and a text,
  // which becomes the error), reading failed, or `ackWait` ran out.
  // Once `*raisesDroppedAfter` is true, the process-wide events the handlers
  // raise on the reader are dropped (platform::dropLateRaises): a handler
  // still at work when its owner let the connection go reports to nobody.
  static platform::Result<std::shared_ptr<EventConnection>> Open(
      const std::string& url, const platform::WsOptions& transport, NamespaceTable table,
      std::chrono::nanoseconds ackWait = kDefaultAnswerWait,
      std::shared_ptr<const std::atomic<bool>> raisesDroppedAfter = nullptr);

  ~EventConnection();
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;

  // Joins a namespace of the handler table: the existing one when already
  // connected; otherwise asks the server and waits for its answer, at most
  // `answerWait`, and no longer than the connection stays open. The answer
  // comes through the reader, so a handler calling this only waits out the
  // bound.
  platform::Result<std::shared_ptr<EventNamespace>> ConnectNamespace(
      const std::string& name, std::chrono::nanoseconds answerWait = kDefaultAnswerWait);

  // Drops the namespaces and waiting requests, raises the close notification
  // and closes the network connection; no close frame is sent. Idempotent.
  void Close();

  platform::OneShot& closeNotification() { return closed_; }
  bool isClosed() const { return closing_.load(); }
  bool isAcknowledged() const;
  std::string connectionId() const;
  std::shared_ptr<EventNamespace> connectedNamespace(std::string_view name) const;

  // The text of the error ConnectNamespace gives on a closed connection.
  static const platform::Error& closeError();

 private:
  friend bool Emit(const std::shared_ptr<EventNamespace>&, std::string_view, std::string_view);

  enum class AckState { waiting, accepted, refused, failed };
  struct Pending {
    std::string nameSpace;  // the namespace a connect request is for
    bool answered = false;
    platform::Status error;
    std::shared_ptr<EventNamespace> connected;
  };

  EventConnection(std::unique_ptr<platform::WsClient> ws, NamespaceTable table);

  static void readerMain(std::shared_ptr<EventConnection> self);
  void readLoop();
  void onAcknowledgement(const std::string& frame);
  void onMessage(EventMessage message);
  bool deliverAnswer(const EventMessage& message);
  void releaseHeld();
  void dispatch(const EventMessage& message);
  void runHandler(const EventMessage& message);
  void endConnecting(const std::string& nameSpace);  // with mutex_ held

  // The write rules: the connection is open, and but for namespace requests
  // the namespace is connected and the room (if any) joined.
  bool mayWrite(const EventMessage& message) const;
  // Applies the write rules, then writes; false when refused or failed.
  bool writeMessage(const EventMessage& message, bool binary);
  // The same for a handler's answer, which nobody waits on: queued, so the
  // reader goes on to the next message while it is written.
  void sendAnswer(const EventMessage& message, bool binary);
  bool writeFrame(const std::string& frame, bool binary);

  std::unique_ptr<platform::WsClient> ws_;
  const NamespaceTable table_;
  std::shared_ptr<const std::atomic<bool>> raisesDroppedAfter_;
  std::atomic<bool> closing_{false};
  platform::OneShot closed_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // acknowledgement, answers and close
  AckState ack_ = AckState::waiting;
  platform::Status ackError_;
  bool acknowledged_ = false;
  std::string connectionId_;
  std::map<std::string, std::shared_ptr<EventNamespace>, std::less<>> connected_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
  std::map<std::string, int, std::less<>> connecting_;  // connects under way, by namespace

  // Reader only: messages of a namespace whose connect is under way. They wait
  // here rather than on the reader, so the connect's own answer gets through.
  std::deque<EventMessage> held_;
};

}  // namespace events
