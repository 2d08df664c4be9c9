#include "metro/line_protocol.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace metro {
namespace {

// What the server would otherwise read as the end of an element or a line.
// Tag and field keys and tag values also escape "=", which separates them
// from their values; a measurement keeps it as it is.
void appendEscaped(std::string& out, std::string_view text, bool escapeEquals) {
  for (const char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case ',': out += "\\,"; break;
      case ' ': out += "\\ "; break;
      case '=':
        if (escapeEquals) out += '\\';
        out += '=';
        break;
      default: out += c;
    }
  }
}

// A key or tag value; false when nothing is left of it. A backslash at the
// end would escape the "=", "," or blank that follows and break the line,
// and no escape can keep it, so it goes.
bool appendKey(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  appendEscaped(out, text, true);
  while (out.size() > start && out.back() == '\\') out.pop_back();
  return out.size() > start;
}

template <typename Int>
void appendInt(std::string& out, Int value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void appendString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// False for a value the protocol has no form for.
bool appendValue(std::string& out, const FieldValue& value) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return false;
          appendPlainFloat(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          appendInt(out, v);
          out += 'i';
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // The protocol's integers are signed; a larger counter is written
          // as the largest one rather than wrapping to a negative number.
          constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
          appendInt(out, v > kMax ? kMax : v);
          out += 'i';
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, v);
        } else {
          static_assert(std::is_same_v<T, bool>);
          out += v ? "true" : "false";
        }
        return true;
      },
      value);
}

}  // namespace

void appendPlainFloat(std::string& out, double value) {
  // Shortest round-trip digits in fixed notation: the longest such text,
  // the smallest subnormal, is "0." and 323 zeros and a digit.
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

bool appendLine(std::string& out, const MetricPoint& point) {
  if (point.measurement().empty()) return false;
  const std::size_t lineStart = out.size();
  appendEscaped(out, point.measurement(), false);

  for (const auto& [key, value] : point.tags()) {
    const std::size_t tagStart = out.size();
    out += ',';
    if (!appendKey(out, key)) {
      out.resize(tagStart);
      continue;
    }
    out += '=';
    if (!appendKey(out, value)) out.resize(tagStart);
  }

  int written = 0;
  for (const auto& f : point.fields()) {
    const std::size_t fieldStart = out.size();
    out += written == 0 ? ' ' : ',';
    if (!appendKey(out, f.name)) {
      out.resize(fieldStart);
      continue;
    }
    out += '=';
    if (!appendValue(out, f.value)) {
      out.resize(fieldStart);
      continue;
    }
    ++written;
  }
  if (written == 0) {
    out.resize(lineStart);
    return false;
  }

  out += ' ';
  appendInt(out, std::chrono::duration_cast<std::chrono::nanoseconds>(
                     point.time().time_since_epoch())
                     .count());
  out += '\n';
  return true;
}

std::string lineProtocol(const std::vector<MetricPoint>& points) {
  std::string out;
  for (const auto& p : points) appendLine(out, p);
  return out;
}

}  // namespace metro
