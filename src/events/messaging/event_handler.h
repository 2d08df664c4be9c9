#pragma once
// What serves an event: a handler, its three outcomes, and the tables that
// map namespaces and events to handlers.

#include <functional>
#include <map>
#include <string>

#include "events/messaging/event_message.h"
#include "platform/result.h"

namespace events {

class EventNamespace;

// The outcome of a handler: nothing (no answer), a reply (its bytes go back
// as the body with the error flag "0") or an error (its text goes back with
// the error flag "1").
struct EventOutcome {
  enum class Kind { nothing, reply, error };
  Kind kind = Kind::nothing;
  std::string bytes;  // the reply's bytes, or the error's text

  static EventOutcome nothing() { return {}; }
  static EventOutcome failure(const platform::Error& error) { return {Kind::error, error.message}; }
};

// Wraps bytes as the reply outcome.
inline EventOutcome Reply(std::string bytes) {
  return {EventOutcome::Kind::reply, std::move(bytes)};
}

// Runs on the connection's reader thread, one event at a time.
using EventHandler = std::function<EventOutcome(EventNamespace&, const EventMessage&)>;

using EventTable = std::map<std::string, EventHandler, std::less<>>;    // event → handler
using NamespaceTable = std::map<std::string, EventTable, std::less<>>;  // namespace → events

}  // namespace events
