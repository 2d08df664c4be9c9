#include "metrics/line_protocol.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace metrics {
namespace {

// Where a text goes decides how the server reads its backslashes. Cutting
// the body into lines, it takes a backslash and the byte after it as a
// pair, so a backslash of ours before an escaped blank would leave that
// blank bare, start the fields early and let a later quote swallow the
// newline: the whole write is refused. In the measurement and field keys the
// server also unescapes "\"" and "\=", and in field keys a backslash
// swallows whatever follows it, so there a backslash before "," "=" or a
// quote would take over the escape or the quote. No escape can keep such a
// backslash, so it goes.
enum class Part { Measurement, Tag, FieldKey };

// What the server would otherwise read as the end of an element or a line.
// Tag and field keys and tag values also escape "=", which separates them
// from their values; a measurement keeps it as it is. A backslash at the end
// would escape the "=", "," or blank that follows and break the line, so it
// goes too. False when nothing is left of the text.
bool appendEscaped(std::string& out, std::string_view text, Part part) {
  const std::size_t start = out.size();
  const auto dropBackslashes = [&] {
    while (out.size() > start && out.back() == '\\') out.pop_back();
  };
  for (const char c : text) {
    if (c == ' ' || (part != Part::Tag && (c == ',' || c == '=' || c == '"'))) dropBackslashes();
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case ',': out += "\\,"; break;
      case ' ': out += "\\ "; break;
      case '=':
        if (part != Part::Measurement) out += '\\';
        out += '=';
        break;
      default: out += c;
    }
  }
  dropBackslashes();
  return out.size() > start;
}

// Whether the tag key written at [from, out.size()) was written before in
// this line: two keys can come out the same (a tab and the text "\t", a
// trailing backslash dropped), and the server refuses a line that has a tag
// key twice.
bool repeatsTagKey(const std::string& out, std::size_t lineStart, std::size_t from) {
  const std::string_view line(out.data() + lineStart, from - lineStart);
  const std::string_view key(out.data() + from, out.size() - from);
  // Each earlier key sits between an unescaped "," and the "=" after it.
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != ',' || line[i - 1] == '\\') continue;
    if (line.substr(i + 1).starts_with(key) && i + 1 + key.size() < line.size() &&
        line[i + 1 + key.size()] == '=') {
      return true;
    }
  }
  return false;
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
          constexpr auto kMax =
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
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
  const std::size_t lineStart = out.size();
  // The server reads a line that starts with "#" as a comment, and skips a
  // NUL at the start of a line as it skips blanks: no escape avoids either.
  if (!appendEscaped(out, point.measurement(), Part::Measurement) || out[lineStart] == '#' ||
      out[lineStart] == '\0') {
    out.resize(lineStart);
    return false;
  }

  for (const auto& [key, value] : point.tags()) {
    const std::size_t tagStart = out.size();
    out += ',';
    if (!appendEscaped(out, key, Part::Tag) || repeatsTagKey(out, lineStart, tagStart + 1)) {
      out.resize(tagStart);
      continue;
    }
    out += '=';
    if (!appendEscaped(out, value, Part::Tag)) out.resize(tagStart);
  }

  int written = 0;
  for (const auto& f : point.fields()) {
    const std::size_t fieldStart = out.size();
    out += written == 0 ? ' ' : ',';
    if (!appendEscaped(out, f.name, Part::FieldKey)) {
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
  appendInt(out,
            std::chrono::duration_cast<std::chrono::nanoseconds>(point.time().time_since_epoch())
                .count());
  out += '\n';
  return true;
}

std::string lineProtocol(const std::vector<MetricPoint>& points) {
  std::string out;
  for (const auto& p : points) appendLine(out, p);
  return out;
}

}  // namespace metrics
