#pragma once
// How values become text in console lines and log entries.
//  - consoleLine(a, b, c): every part separated by one space.
//  - logText(a, b, c): parts concatenated; a space only between two
//    neighbouring parts of which neither is text (so "n=", 5 gives "n=5" and
//    5, 6 gives "5 6").
//  - formatText("got %v of %v", a, b): each "%v" replaced by the next part.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/duration_text.h"
#include "platform/result.h"
#include "platform/uuid.h"

namespace platform {

template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

inline std::string toText(std::string_view s) { return std::string(s); }
inline std::string toText(const std::string& s) { return s; }
// Without this overload a string literal would convert to bool first.
inline std::string toText(const char* s) { return s; }
inline std::string toText(const Error& e) { return e.message; }
inline std::string toText(const Uuid& u) { return u.text(); }
inline std::string toText(Duration d) { return durationText(d); }
inline std::string toText(bool b) { return b ? "true" : "false"; }
std::string toText(double v);
std::string toText(const std::vector<std::string>& list);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string toText(T v) {
  return std::to_string(v);
}
inline std::string toText(char c) { return std::string(1, c); }
template <typename Rep, typename Period>
std::string toText(std::chrono::duration<Rep, Period> d) {
  return durationText(std::chrono::duration_cast<Duration>(d));
}

template <typename... Parts>
std::string consoleLine(const Parts&... parts) {
  std::string out;
  ((out += toText(parts), out += ' '), ...);
  if (!out.empty()) out.pop_back();
  return out;
}

template <typename... Parts>
std::string logText(const Parts&... parts) {
  std::string out;
  bool previousIsText = true;
  bool first = true;
  auto add = [&](const auto& part) {
    constexpr bool isText = TextLike<std::decay_t<decltype(part)>>;
    if (!first && !previousIsText && !isText) out += ' ';
    out += toText(part);
    previousIsText = isText;
    first = false;
  };
  (add(parts), ...);
  return out;
}

namespace detail {
std::string formatWith(std::string_view format, const std::vector<std::string>& values);
}

template <typename... Parts>
std::string formatText(std::string_view format, const Parts&... parts) {
  return detail::formatWith(format, {toText(parts)...});
}

// "****" and the token's last four characters when it is longer than eight,
// "****" alone otherwise: enough to tell tokens apart in a log, never enough
// to use one.
std::string maskToken(std::string_view token);

}  // namespace platform
