#include "events/messaging/event_connection.h"

#include <exception>

#include "platform/duration_text.h"
#include "platform/thread_group.h"

namespace events {

namespace {

bool isNamespaceRequest(std::string_view event) {
  return event == kOnNamespaceConnect || event == kOnNamespaceDisconnect;
}

}  // namespace

const platform::Error& EventConnection::closeError() {
  static const platform::Error error("[-1] write closed");
  return error;
}

EventConnection::EventConnection(std::unique_ptr<platform::WsClient> ws, NamespaceTable table)
    : ws_(std::move(ws)), table_(std::move(table)) {}

EventConnection::~EventConnection() = default;

platform::Result<std::shared_ptr<EventConnection>> EventConnection::Open(
    const std::string& url, const platform::WsOptions& transport, NamespaceTable table,
    std::chrono::nanoseconds ackWait, std::shared_ptr<const std::atomic<bool>> raisesDroppedAfter) {
  const std::string target =
      url.starts_with("ws://") || url.starts_with("wss://") ? url : "ws://" + url;
  auto ws = platform::WsClient::connect(target, transport);
  if (!ws) return ws.error();
  std::shared_ptr<EventConnection> conn(new EventConnection(std::move(*ws), std::move(table)));
  conn->raisesDroppedAfter_ = std::move(raisesDroppedAfter);
  // A reader may finish a long handler after its connection was closed and
  // let go by everyone else; the agent's thread group counts it until then.
  platform::agentThreads().spawn("event-reader", [conn]() mutable { readerMain(std::move(conn)); });

  if (!conn->ws_->write("M", false).ok()) {
    conn->Close();
    return ErrWriteClosed;
  }
  platform::Error failure("");
  {
    std::unique_lock lock(conn->mutex_);
    conn->changed_.wait_for(
        lock, ackWait, [&] { return conn->ack_ != AckState::waiting || conn->closing_.load(); });
    switch (conn->ack_) {
      case AckState::accepted: return conn;
      case AckState::refused:
      case AckState::failed: failure = conn->ackError_.error(); break;
      case AckState::waiting:
        failure = conn->closing_.load()
                      ? closeError()
                      : platform::Error("no acknowledgement from the server within " +
                                        platform::durationText(ackWait));
        break;
    }
  }
  conn->Close();
  return failure;
}

void EventConnection::readerMain(std::shared_ptr<EventConnection> self) {
  platform::dropLateRaises(self->raisesDroppedAfter_.get());
  self->readLoop();
  platform::dropLateRaises(nullptr);
  self.reset();  // may destroy the connection, here on its reader
}

void EventConnection::readLoop() {
  while (true) {
    auto frame = ws_->read();
    if (!frame) {
      {
        std::lock_guard lock(mutex_);
        if (ack_ == AckState::waiting) {
          ack_ = AckState::failed;
          ackError_ = frame.error();
        }
      }
      Close();
      break;
    }
    bool acknowledged;
    {
      std::lock_guard lock(mutex_);
      acknowledged = acknowledged_;
    }
    if (!acknowledged) {
      onAcknowledgement(frame->data);
      continue;
    }
    releaseHeld();
    onMessage(parseMessage(frame->data, frame->binary));
  }
  held_.clear();
}

void EventConnection::onAcknowledgement(const std::string& frame) {
  std::lock_guard lock(mutex_);
  // Anything but the first answer, and any frame other than "A..." or
  // "H...", is set aside: it is never dispatched.
  if (ack_ != AckState::waiting || closing_.load() || frame.empty()) return;
  if (frame[0] == 'A') {
    ack_ = AckState::accepted;
    acknowledged_ = true;
    connectionId_ = frame.substr(1);
  } else if (frame[0] == 'H') {
    ack_ = AckState::refused;
    ackError_ = platform::Error(frame.substr(1));
  } else {
    return;
  }
  changed_.notify_all();
}

void EventConnection::onMessage(EventMessage message) {
  if (message.invalid) return;
  if (!message.waitToken.empty() && deliverAnswer(message)) {
    releaseHeld();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (connecting_.count(message.nameSpace) != 0) {
      held_.push_back(std::move(message));
      return;
    }
  }
  dispatch(message);
}

// Hands an answer to the request waiting for it. For a namespace connect the
// outcome is applied here, on the reader, so that later messages of that
// namespace find it connected.
bool EventConnection::deliverAnswer(const EventMessage& message) {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(message.waitToken);
  if (it == pending_.end()) return false;
  const auto pending = it->second;
  pending_.erase(it);
  pending->answered = true;
  pending->error = message.errorText;
  if (!pending->nameSpace.empty()) {
    if (pending->error.ok()) {
      auto& slot = connected_[pending->nameSpace];
      if (!slot) {
        slot = std::make_shared<EventNamespace>(
            pending->nameSpace, table_.find(pending->nameSpace)->second, weak_from_this());
      }
      pending->connected = slot;
    }
    endConnecting(pending->nameSpace);
  }
  changed_.notify_all();
  return true;
}

void EventConnection::releaseHeld() {
  if (held_.empty()) return;
  std::deque<EventMessage> ready;
  {
    std::lock_guard lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (connecting_.count(it->nameSpace) == 0) {
        ready.push_back(std::move(*it));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& m : ready) dispatch(m);
}

void EventConnection::endConnecting(const std::string& nameSpace) {
  const auto it = connecting_.find(nameSpace);
  if (it != connecting_.end() && --it->second <= 0) connecting_.erase(it);
}

void EventConnection::dispatch(const EventMessage& m) {
  const bool request = !m.waitToken.empty() && !m.noOpFlag;
  if (m.event == kOnNamespaceConnect) {
    if (!request) return;
    bool known;
    {
      std::lock_guard lock(mutex_);
      if (closing_.load()) return;
      known = connected_.count(m.nameSpace) != 0;
      if (!known) {
        const auto table = table_.find(m.nameSpace);
        if (table != table_.end()) {
          connected_[m.nameSpace] =
              std::make_shared<EventNamespace>(m.nameSpace, table->second, weak_from_this());
          known = true;
        }
      }
    }
    if (known) {
      writeFrame(emptyReply(m.waitToken), m.binaryFrame);
    } else {
      EventMessage refusal = m;
      refusal.body.clear();
      refusal.errorText = ErrBadNamespace;
      writeMessage(refusal, m.binaryFrame);
    }
    return;
  }
  if (m.event == kOnNamespaceDisconnect) {
    if (!request) return;
    {
      std::lock_guard lock(mutex_);
      const auto it = connected_.find(m.nameSpace);
      if (it != connected_.end()) {
        it->second->clearRooms();
        connected_.erase(it);
      }
    }
    writeFrame(emptyReply(m.waitToken), m.binaryFrame);
    return;
  }
  const auto ns = connectedNamespace(m.nameSpace);
  if (!ns) return;
  if (m.event == kOnRoomJoin || m.event == kOnRoomLeave) {
    if (!request) return;
    if (m.event == kOnRoomJoin) {
      ns->joinRoom(m.room);
    } else {
      ns->leaveRoom(m.room);
    }
    writeFrame(emptyReply(m.waitToken), m.binaryFrame);
    return;
  }
  runHandler(m);
}

void EventConnection::runHandler(const EventMessage& m) {
  const auto ns = connectedNamespace(m.nameSpace);
  if (!ns) return;
  const auto& events = ns->events();
  auto handler = events.find(m.event);
  if (handler == events.end()) handler = events.find(kOnAnyEvent);
  if (handler == events.end() || !handler->second) return;
  EventOutcome outcome;
  // A handler that throws answers with its error rather than taking the
  // reader down with it.
  try {
    outcome = handler->second(*ns, m);
  } catch (const std::exception& e) {
    outcome = EventOutcome::failure(platform::Error(e.what()));
  } catch (...) {
    outcome = EventOutcome::failure(platform::Error("the handler failed"));
  }
  if (outcome.kind == EventOutcome::Kind::nothing) return;
  EventMessage answer = m;
  if (outcome.kind == EventOutcome::Kind::reply) {
    answer.body = std::move(outcome.bytes);
    answer.errorText = {};
  } else {
    answer.body.clear();
    answer.errorText = platform::Error(std::move(outcome.bytes));
  }
  sendAnswer(answer, m.binaryFrame);
}

platform::Result<std::shared_ptr<EventNamespace>> EventConnection::ConnectNamespace(
    const std::string& name, std::chrono::nanoseconds answerWait) {
  const auto pending = std::make_shared<Pending>();
  pending->nameSpace = name;
  const std::string token = newWaitToken();
  {
    std::lock_guard lock(mutex_);
    if (closing_.load()) return closeError();
    if (const auto it = connected_.find(name); it != connected_.end()) return it->second;
    if (table_.find(name) == table_.end()) return ErrBadNamespace;
    pending_[token] = pending;
    ++connecting_[name];
  }
  EventMessage request;
  request.waitToken = token;
  request.nameSpace = name;
  request.event = std::string(kOnNamespaceConnect);
  if (!writeMessage(request, false)) {
    std::lock_guard lock(mutex_);
    if (pending_.erase(token) != 0) endConnecting(name);
    return ErrWriteClosed;
  }
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, answerWait, [&] { return pending->answered || closing_.load(); });
  if (pending->answered) {
    if (!pending->error.ok()) return pending->error.error();
    return pending->connected;
  }
  // Close has already dropped the request; a time-out drops it here.
  if (pending_.erase(token) != 0) endConnecting(name);
  if (closing_.load()) return closeError();
  return platform::Error("no answer from the server to the connect of namespace \"" + name +
                         "\" within " + platform::durationText(answerWait));
}

void EventConnection::Close() {
  if (closing_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, ns] : connected_) ns->clearRooms();
    connected_.clear();
    pending_.clear();
    connecting_.clear();
    acknowledged_ = false;
    changed_.notify_all();
  }
  closed_.raise();
  ws_->close();
}

bool EventConnection::isAcknowledged() const {
  std::lock_guard lock(mutex_);
  return acknowledged_;
}

std::string EventConnection::connectionId() const {
  std::lock_guard lock(mutex_);
  return connectionId_;
}

std::shared_ptr<EventNamespace> EventConnection::connectedNamespace(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = connected_.find(name);
  return it == connected_.end() ? nullptr : it->second;
}

bool EventConnection::mayWrite(const EventMessage& m) const {
  if (closing_.load()) return false;
  if (isNamespaceRequest(m.event)) return true;
  const auto ns = connectedNamespace(m.nameSpace);
  return ns && (m.room.empty() || ns->hasRoom(m.room));
}

bool EventConnection::writeMessage(const EventMessage& m, bool binary) {
  return mayWrite(m) && writeFrame(serializeMessage(m), binary);
}

void EventConnection::sendAnswer(const EventMessage& m, bool binary) {
  if (mayWrite(m)) ws_->send(serializeMessage(m), binary);
}

bool EventConnection::writeFrame(const std::string& frame, bool binary) {
  if (closing_.load()) return false;
  const auto outcome = ws_->write(frame, binary);
  if (outcome.ok()) return true;
  if (outcome.transportLost) Close();
  return false;
}

}  // namespace events
