#pragma once
// One message of the event channel and its text form.
//
// On the wire a message is seven fields joined by ";": wait token, namespace,
// room, event, error flag, no-op flag, and a last field that is the body or an
// error text. Names may hold ";" escaped as "@%!semicolon@%!"; the token and
// the last field travel as they are, so the body may hold ";" freely (only the
// first six separators count).

#include <string>
#include <string_view>

#include "platform/result.h"

namespace events {

struct EventMessage {
  std::string waitToken;  // empty when no answer is expected
  std::string nameSpace;
  std::string room;
  std::string event;
  bool errorFlag = false;  // as received; a written message takes it from errorText
  bool noOpFlag = false;
  std::string body;
  platform::Status errorText;  // the error the message carries, if any
  bool binaryFrame = false;    // arrived in a binary frame; its answer goes out so
  bool invalid = false;        // the frame is no message
  bool relayed = false;        // the token carried the relay marker
};

// The errors that have a meaning of their own on the wire. A received error
// text equal to one of these is that error; any other text is a plain error.
extern const platform::Error ErrBadNamespace;    // "bad namespace"
extern const platform::Error ErrBadRoom;         // "bad room"
extern const platform::Error ErrWriteClosed;     // "write closed"
extern const platform::Error ErrInvalidPayload;  // "invalid payload"

// The event names the protocol keeps for itself.
inline constexpr std::string_view kOnNamespaceConnect = "_OnNamespaceConnect";
inline constexpr std::string_view kOnNamespaceDisconnect = "_OnNamespaceDisconnect";
inline constexpr std::string_view kOnRoomJoin = "_OnRoomJoin";
inline constexpr std::string_view kOnRoomLeave = "_OnRoomLeave";
inline constexpr std::string_view kOnAnyEvent = "_OnAnyEvent";

std::string escapeName(std::string_view name);
std::string unescapeName(std::string_view name);

// The text form: the last field is errorText's text with the flag "1" when the
// message carries an error, the body with "0" otherwise.
std::string serializeMessage(const EventMessage& message);

// Never fails: a frame that does not parse comes back with `invalid` set.
EventMessage parseMessage(std::string_view frame, bool binaryFrame);

// The answer that carries nothing: the token and six separators.
std::string emptyReply(std::string_view waitToken);

// "$" and the current time in nanoseconds since the Unix epoch.
std::string newWaitToken();

}  // namespace events
