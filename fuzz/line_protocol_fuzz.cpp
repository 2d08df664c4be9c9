// The line-protocol writer, fed points built from the input (any bytes in
// the measurement, tags and field keys, every kind of value including NaN,
// infinities and counters beyond the largest signed integer), and checked by
// reading what it wrote the way InfluxDB 1.x reads a write's body:
//
// - the body is cut into lines by a scan that knows quoted strings, so a
//   newline inside a string field does not end its line;
// - blanks and NUL bytes at the start of a line are skipped, and a line
//   whose first other byte is "#" is a comment;
// - in the measurement and in tag keys and values a byte preceded by a
//   backslash never ends the element; tags then unescape "\,", "\=" and "\ ",
//   the measurement also "\"";
// - in the field section a backslash takes the next byte with it, whatever
//   it is; field keys unescape like the measurement, string values "\\" and
//   "\"";
// - a line with a tag key twice is refused.
//
// (The same rules decide what a real server stores; they were checked
// against influxd 1.6.) What must read back: every element as given, except
// that tabs, newlines, form feeds and carriage returns in names read as
// "\t", "\n", "\f" and "\r" (the protocol has no escape for them), a
// backslash that would escape the byte after it goes (at the end of a name
// and before a blank; in a measurement or field key also before ",", "=" or
// a quote), a name
// left empty takes its tag or field with it, a repeated tag key after the
// first is left out, NaN and infinite fields are left out, unsigned values
// beyond 9223372036854775807 read as that, floats read back bit for bit, and
// a point with no field left, or whose measurement is empty or starts with
// "#" or NUL, writes no line. Anything else aborts.
//
// Not checked: the server also refuses a measurement or field key that is
// not UTF-8; this agent's are its own fixed names.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metrics/line_protocol.h"
#include "metrics/metric_point.h"

namespace {

[[noreturn]] void broken(const char* what, std::string_view line = {}) {
  std::fprintf(stderr, "broken promise: %s\nline: %.*s\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

// ---- The server's reading ----

struct ReadLine {
  bool comment = false;
  std::string measurement;
  metrics::TagList tags;
  std::vector<metrics::Field> fields;
  std::int64_t time = 0;
};

// The lines of a body. A backslash takes the next byte with it; once past
// the first unescaped blank, a quote opens or closes a string when more
// "=" than "," have been seen (that is, in a field's value).
std::vector<std::string_view> splitLines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t start = i;
    bool inFields = false, quoted = false;
    int equals = 0, commas = 0;
    while (i < body.size()) {
      const char c = body[i];
      if (c == '\\' && i + 2 < body.size()) {
        i += 2;
        continue;
      }
      if (c == ' ') inFields = true;
      if (inFields) {
        if (!quoted && c == '=') {
          ++equals;
          ++i;
          continue;
        }
        if (!quoted && c == ',') {
          ++commas;
          ++i;
          continue;
        }
        if (c == '"' && equals > commas) {
          quoted = !quoted;
          ++i;
          continue;
        }
      }
      if (c == '\n' && !quoted) break;
      ++i;
    }
    lines.push_back(body.substr(start, i - start));
    ++i;  // the newline
  }
  return lines;
}

// One pass, left to right: a backslash before one of `escaped` gives that
// byte; any other backslash stays.
std::string unescape(std::string_view raw, std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() &&
        escaped.find(raw[i + 1]) != std::string_view::npos) {
      out += raw[++i];
    } else {
      out += raw[i];
    }
  }
  return out;
}

constexpr std::string_view kTagEscapes = ", =";
constexpr std::string_view kNameEscapes = ", =\"";

std::optional<metrics::FieldValue> readValue(std::string_view token) {
  if (token.empty()) return std::nullopt;
  if (token == "t" || token == "T" || token == "true" || token == "True" || token == "TRUE") {
    return metrics::FieldValue(true);
  }
  if (token == "f" || token == "F" || token == "false" || token == "False" || token == "FALSE") {
    return metrics::FieldValue(false);
  }
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (token.back() == 'i') {
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(first, last - 1, v);
    if (ec != std::errc() || p != last - 1) return std::nullopt;
    return metrics::FieldValue(v);
  }
  double d = 0;
  const auto [p, ec] = std::from_chars(first, last, d);
  if (ec != std::errc() || p != last || !std::isfinite(d)) return std::nullopt;
  return metrics::FieldValue(d);
}

// nullopt when the server would refuse the line.
std::optional<ReadLine> readLine(std::string_view s) {
  ReadLine r;
  std::size_t i = s.find_first_not_of(std::string_view(" \t\0", 3));
  if (i == std::string_view::npos) return std::nullopt;
  if (s[i] == '#') {
    r.comment = true;
    return r;
  }
  const auto escapedAt = [&](std::size_t k) { return k > 0 && s[k - 1] == '\\'; };

  // Measurement: up to an unescaped "," or " ".
  std::size_t start = i;
  if (s[i] == ',') return std::nullopt;
  while (true) {
    if (++i >= s.size()) return std::nullopt;
    if (escapedAt(i)) continue;
    if (s[i] == ',' || s[i] == ' ') break;
  }
  r.measurement = unescape(s.substr(start, i - start), kNameEscapes);

  // Tags.
  while (s[i] == ',') {
    start = ++i;
    if (i >= s.size() || s[i] == ' ' || s[i] == ',' || s[i] == '=') return std::nullopt;
    while (true) {
      if (++i >= s.size()) return std::nullopt;
      if ((s[i] == ' ' || s[i] == ',') && !escapedAt(i)) return std::nullopt;
      if (s[i] == '=' && !escapedAt(i)) break;
    }
    std::string key = unescape(s.substr(start, i - start), kTagEscapes);
    start = ++i;
    if (i >= s.size() || s[i] == ' ' || s[i] == ',' || s[i] == '=') return std::nullopt;
    while (true) {
      if (++i >= s.size()) return std::nullopt;
      if (escapedAt(i)) continue;
      if (s[i] == '=') return std::nullopt;
      if (s[i] == ',' || s[i] == ' ') break;
    }
    for (const auto& t : r.tags) {
      if (t.first == key) return std::nullopt;
    }
    r.tags.emplace_back(std::move(key), unescape(s.substr(start, i - start), kTagEscapes));
  }

  // Fields: key=value pairs separated by ",", then a blank and the time.
  ++i;
  while (true) {
    start = i;
    while (i < s.size() && s[i] != '=') {
      if (s[i] == '\\' && i + 1 < s.size()) {
        i += 2;
        continue;
      }
      if (s[i] == ' ' || s[i] == ',') return std::nullopt;
      ++i;
    }
    if (i >= s.size() || i == start) return std::nullopt;
    metrics::Field f;
    f.name = unescape(s.substr(start, i - start), kNameEscapes);
    ++i;
    if (i < s.size() && s[i] == '"') {
      std::string text;
      ++i;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          text += s[i + 1];
          i += 2;
          continue;
        }
        if (s[i] == '"') break;
        text += s[i++];
      }
      ++i;
      f.value = std::move(text);
    } else {
      const std::size_t end = std::min(s.find_first_of(" ,", i), s.size());
      auto v = readValue(s.substr(i, end - i));
      if (!v) return std::nullopt;
      f.value = std::move(*v);
      i = end;
    }
    r.fields.push_back(std::move(f));
    if (i >= s.size()) return std::nullopt;  // this writer always gives the time
    if (s[i] == ',') {
      ++i;
      continue;
    }
    break;  // a blank
  }
  const std::string_view time = s.substr(i + 1);
  const auto [p, ec] = std::from_chars(time.data(), time.data() + time.size(), r.time);
  if (time.empty() || ec != std::errc() || p != time.data() + time.size()) return std::nullopt;
  return r;
}

// ---- What should read back ----

std::string controlsAsEscapes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

void dropTrailingBackslashes(std::string& s) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
}

std::string expectedTagText(std::string_view text) {
  std::string s;
  for (const char c : controlsAsEscapes(text)) {
    if (c == ' ') dropTrailingBackslashes(s);
    s += c;
  }
  dropTrailingBackslashes(s);
  return s;
}

std::string expectedName(std::string_view text) {
  std::string s;
  for (const char c : controlsAsEscapes(text)) {
    if (kNameEscapes.find(c) != std::string_view::npos) dropTrailingBackslashes(s);
    s += c;
  }
  dropTrailingBackslashes(s);
  return s;
}

std::optional<ReadLine> expectedLine(const metrics::MetricPoint& p) {
  ReadLine want;
  want.measurement = expectedName(p.measurement());
  if (want.measurement.empty() || want.measurement[0] == '#' || want.measurement[0] == '\0') {
    return std::nullopt;
  }
  for (const auto& [k, v] : p.tags()) {
    std::string key = expectedTagText(k), value = expectedTagText(v);
    if (key.empty() || value.empty()) continue;
    bool repeated = false;
    for (const auto& t : want.tags) repeated = repeated || t.first == key;
    if (!repeated) want.tags.emplace_back(std::move(key), std::move(value));
  }
  for (const auto& f : p.fields()) {
    metrics::Field w{expectedName(f.name), f.value};
    if (w.name.empty()) continue;
    if (const auto* d = std::get_if<double>(&w.value); d && !std::isfinite(*d)) continue;
    if (const auto* u = std::get_if<std::uint64_t>(&w.value)) {
      w.value = static_cast<std::int64_t>(
          std::min<std::uint64_t>(*u, std::numeric_limits<std::int64_t>::max()));
    }
    want.fields.push_back(std::move(w));
  }
  if (want.fields.empty()) return std::nullopt;
  want.time =
      std::chrono::duration_cast<std::chrono::nanoseconds>(p.time().time_since_epoch()).count();
  return want;
}

bool sameValue(const metrics::FieldValue& a, const metrics::FieldValue& b) {
  if (a.index() != b.index()) return false;
  if (const auto* d = std::get_if<double>(&a)) {
    return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  }
  return a == b;
}

// ---- Points from the input ----

metrics::FieldValue value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: return in.ConsumeIntegral<std::uint64_t>();
    case 1: return std::numeric_limits<std::uint64_t>::max() - in.ConsumeIntegralInRange(0, 3);
    case 2: return in.ConsumeIntegral<std::int64_t>();
    case 3:
      return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());  // NaN, Inf, subnormals
    case 4: return in.ConsumeFloatingPoint<double>();
    case 5: return in.ConsumeRandomLengthString(64);
    default: return in.ConsumeBool();
  }
}

metrics::MetricPoint point(FuzzedDataProvider& in) {
  std::string measurement = in.ConsumeRandomLengthString(32);
  metrics::TagList tags(in.ConsumeIntegralInRange(0, 4));
  for (auto& [k, v] : tags) {
    k = in.ConsumeRandomLengthString(16);
    v = in.ConsumeRandomLengthString(32);
  }
  std::vector<metrics::Field> fields(in.ConsumeIntegralInRange(0, 4));
  for (auto& f : fields) {
    f.name = in.ConsumeRandomLengthString(16);
    f.value = value(in);
  }
  // The server keeps the two extremes of the range for itself and refuses
  // them; a clock never gives them.
  constexpr auto kLimit = std::numeric_limits<std::int64_t>::max();
  const metrics::Time time{
      std::chrono::nanoseconds(in.ConsumeIntegralInRange<std::int64_t>(-kLimit + 1, kLimit - 1))};
  return metrics::MetricPoint(std::move(measurement), std::move(tags), std::move(fields), time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<metrics::MetricPoint> points;
  while (in.remaining_bytes() > 0 && points.size() < 8) points.push_back(point(in));

  const std::string body = metrics::lineProtocol(points);
  if (!body.empty() && body.back() != '\n') broken("the body does not end a line", body);

  std::vector<ReadLine> want;
  for (const auto& p : points) {
    if (auto w = expectedLine(p)) want.push_back(std::move(*w));
  }
  const std::vector<std::string_view> lines = splitLines(body);
  if (lines.size() != want.size()) broken("lines and written points differ in number", body);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const auto got = readLine(lines[n]);
    if (!got) broken("the server would refuse the line", lines[n]);
    if (got->comment) broken("the server would read the line as a comment", lines[n]);
    const ReadLine& w = want[n];
    if (got->measurement != w.measurement) broken("measurement", lines[n]);
    if (got->tags != w.tags) broken("tags", lines[n]);
    if (got->time != w.time) broken("time", lines[n]);
    if (got->fields.size() != w.fields.size()) broken("number of fields", lines[n]);
    for (std::size_t f = 0; f < w.fields.size(); ++f) {
      if (got->fields[f].name != w.fields[f].name) broken("field key", lines[n]);
      if (!sameValue(got->fields[f].value, w.fields[f].value)) broken("field value", lines[n]);
    }
  }
  return 0;
}
