#include "events/messaging/event_namespace.h"

#include "events/messaging/event_connection.h"

namespace events {

EventNamespace::EventNamespace(std::string name, EventTable events,
                               std::weak_ptr<EventConnection> connection)
    : name_(std::move(name)), events_(std::move(events)), connection_(std::move(connection)) {}

bool EventNamespace::hasRoom(std::string_view room) const {
  std::lock_guard lock(mutex_);
  return rooms_.find(room) != rooms_.end();
}

std::set<std::string, std::less<>> EventNamespace::rooms() const {
  std::lock_guard lock(mutex_);
  return rooms_;
}

void EventNamespace::joinRoom(const std::string& room) {
  std::lock_guard lock(mutex_);
  rooms_.insert(room);
}

void EventNamespace::leaveRoom(const std::string& room) {
  std::lock_guard lock(mutex_);
  rooms_.erase(room);
}

void EventNamespace::clearRooms() {
  std::lock_guard lock(mutex_);
  rooms_.clear();
}

bool Emit(const std::shared_ptr<EventNamespace>& ns, std::string_view event,
          std::string_view body) {
  if (!ns) return false;
  const auto connection = ns->connection();
  if (!connection) return false;
  EventMessage m;
  m.nameSpace = ns->name();
  m.event = std::string(event);
  m.body = std::string(body);
  return connection->writeMessage(m, false);
}

}  // namespace events
