#include "events/messaging/event_message.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace events {

const platform::Error ErrBadNamespace("bad namespace");
const platform::Error ErrBadRoom("bad room");
const platform::Error ErrWriteClosed("write closed");
const platform::Error ErrInvalidPayload("invalid payload");

namespace {

constexpr std::string_view kSemicolon = ";";
constexpr std::string_view kEscapedSemicolon = "@%!semicolon@%!";

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    const size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

platform::Error knownOrPlain(std::string_view text) {
  for (const auto* known : {&ErrBadNamespace, &ErrBadRoom, &ErrWriteClosed, &ErrInvalidPayload}) {
    if (known->message == text) return *known;
  }
  return platform::Error(std::string(text));
}

}  // namespace

std::string escapeName(std::string_view name) {
  if (name.find(';') == std::string_view::npos) return std::string(name);
  return replaceAll(name, kSemicolon, kEscapedSemicolon);
}

std::string unescapeName(std::string_view name) {
  if (name.find('@') == std::string_view::npos) return std::string(name);
  return replaceAll(name, kEscapedSemicolon, kSemicolon);
}

std::string serializeMessage(const EventMessage& m) {
  const std::string nameSpace = escapeName(m.nameSpace);
  const std::string room = escapeName(m.room);
  const std::string event = escapeName(m.event);
  const std::string_view last = !m.errorText.ok() ? std::string_view(m.errorText->message) : m.body;
  std::string out;
  out.reserve(m.waitToken.size() + nameSpace.size() + room.size() + event.size() + last.size() +
              10);
  out.append(m.waitToken).push_back(';');
  out.append(nameSpace).push_back(';');
  out.append(room).push_back(';');
  out.append(event).push_back(';');
  out.append(!m.errorText.ok() ? "1;" : "0;");
  out.append(m.noOpFlag ? "1;" : "0;");
  out.append(last);
  return out;
}

EventMessage parseMessage(std::string_view frame, bool binaryFrame) {
  EventMessage m;
  m.binaryFrame = binaryFrame;
  std::array<std::string_view, 7> parts;
  size_t at = 0;
  for (size_t i = 0; i < 6; ++i) {
    const size_t sep = frame.find(';', at);
    if (sep == std::string_view::npos) {
      m.invalid = true;
      return m;
    }
    parts[i] = frame.substr(at, sep - at);
    at = sep + 1;
  }
  parts[6] = frame.substr(at);

  std::string_view token = parts[0];
  // A token like "x!rest" was relayed by another party; the answer goes back
  // with the marker taken out. Two-character tokens are left as they are.
  if (token.size() >= 3 && token[1] == '!') {
    m.relayed = true;
    m.waitToken.reserve(token.size() - 1);
    m.waitToken.push_back(token[0]);
    m.waitToken.append(token.substr(2));
  } else {
    m.waitToken = std::string(token);
  }
  m.nameSpace = unescapeName(parts[1]);
  m.room = unescapeName(parts[2]);
  m.event = unescapeName(parts[3]);
  m.errorFlag = parts[4] == "1";
  m.noOpFlag = parts[5] == "1";
  const std::string_view last = parts[6];
  if (!last.empty()) {
    if (m.errorFlag) {
      m.errorText = knownOrPlain(last);
    } else {
      m.body = std::string(last);
    }
  }
  return m;
}

std::string emptyReply(std::string_view waitToken) {
  std::string out(waitToken);
  out.append(";;;;;;");
  return out;
}

std::string newWaitToken() {
  // Two requests in the same clock tick must still get tokens of their own.
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               platform::systemClock().wallNow().time_since_epoch())
                               .count();
  std::int64_t prev = last.load();
  std::int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return "$" + std::to_string(next);
}

}  // namespace events
