#pragma once
// A namespace the connection has joined: its name, its events, the rooms the
// server placed the agent in, and the way back to its connection.
//
// Made and dropped by EventConnection. Any thread may read it; rooms change
// only on the connection's reader. A namespace object outlives its
// connection harmlessly: once the connection is gone, Emit returns false.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "events/messaging/event_handler.h"

namespace events {

class EventConnection;

class EventNamespace {
 public:
  EventNamespace(std::string name, EventTable events, std::weak_ptr<EventConnection> connection);

  const std::string& name() const { return name_; }
  const EventTable& events() const { return events_; }
  bool hasRoom(std::string_view room) const;
  std::set<std::string, std::less<>> rooms() const;
  // Empty once the connection is gone.
  std::shared_ptr<EventConnection> connection() const { return connection_.lock(); }

 private:
  friend class EventConnection;
  void joinRoom(const std::string& room);
  void leaveRoom(const std::string& room);
  void clearRooms();

  const std::string name_;
  const EventTable events_;
  const std::weak_ptr<EventConnection> connection_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> rooms_;
};

// Sends `event` with `body` in the namespace, in a text frame, with an empty
// wait token and room; never waits for an answer. True if the frame was
// written; false for a missing namespace, a closed connection, a namespace no
// longer connected or a failed write.
bool Emit(const std::shared_ptr<EventNamespace>& ns, std::string_view event, std::string_view body);

}  // namespace events
