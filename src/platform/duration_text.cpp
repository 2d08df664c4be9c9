#include "platform/duration_text.h"

#include <cstdint>
#include <limits>

namespace platform {
namespace {

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;

// Digits of v below 10^prec as ".ddd" without trailing zeros (nothing when all
// are zero); v is left holding the part above.
std::string fraction(uint64_t& v, int prec) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  return digits.empty() ? std::string() : "." + digits;
}

}  // namespace

std::string durationText(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Negating INT64_MIN overflows; unsigned negation is well defined.
  uint64_t u = negative ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);

  std::string out;
  if (u < kSecond) {
    int prec = 0;
    const char* unit = "ns";
    if (u >= kMilli) {
      prec = 6;
      unit = "ms";
    } else if (u >= kMicro) {
      prec = 3;
      unit = "µs";
    }
    const std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    const std::string frac = fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

Result<Duration> parseDuration(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(1, '"').append(text).append(1, '"');
  auto invalid = [&] { return Error("invalid duration " + quoted); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  using Wide = __int128;
  const Wide limit = Wide(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  Wide total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) return invalid();
    Wide whole = 0;
    size_t i = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > limit) return invalid();
      digits = true;
    }
    Wide frac = 0;
    Wide scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Digits past nanosecond-of-an-hour precision cannot change the result.
        if (scale < Wide(1000000000000000000LL)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        digits = true;
      }
    }
    if (!digits) return invalid();
    s.remove_prefix(i);

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("missing unit in duration " + quoted);
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    Wide perUnit = 0;
    if (unit == "ns")
      perUnit = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      perUnit = kMicro;
    else if (unit == "ms")
      perUnit = kMilli;
    else if (unit == "s")
      perUnit = kSecond;
    else if (unit == "m")
      perUnit = 60 * Wide(kSecond);
    else if (unit == "h")
      perUnit = 3600 * Wide(kSecond);
    else
      return Error("unknown unit \"" + std::string(unit) + "\" in duration " + quoted);

    total += whole * perUnit + frac * perUnit / scale;
    if (total > limit) return invalid();
  }
  return Duration(static_cast<int64_t>(negative ? -total : total));
}

}  // namespace platform
