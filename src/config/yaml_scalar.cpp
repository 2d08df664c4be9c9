#include "config/yaml_scalar.h"

#include <array>
#include <cstdint>
#include <utility>

namespace config {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at s[i] (its code point in cp), or 0.
size_t utf8At(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t lead = b(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  cp = lead & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  return len;
}

// Code points a plain scalar may hold as they are: no controls, no C1
// controls, none of YAML 1.1's extra line breaks, no byte order mark.
bool printable(char32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (cp < 0xA0) return false;
  return cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF && cp != 0xFFFE && cp != 0xFFFF;
}

// A small cursor for the number patterns below.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i == s.size(); }
  bool take(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool takeAny(std::string_view set) {
    if (i < s.size() && set.find(s[i]) != std::string_view::npos) return ++i, true;
    return false;
  }
  size_t run(std::string_view set) {
    const size_t start = i;
    while (takeAny(set)) {
    }
    return i - start;
  }
};

constexpr std::string_view kDec = "0123456789";
constexpr std::string_view kDecU = "0123456789_";

// Numbers as YAML 1.1 or 1.2 readers resolve them (ints in bases 2, 8, 10,
// 16 and 60, floats, infinities, NaN), matched loosely: a text caught by
// mistake is merely quoted.
bool looksNumeric(std::string_view s) {
  for (std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    Scan sc{s};
    sc.takeAny("+-");
    if (s.substr(sc.i) == special) return true;
  }
  {  // 0b101, 0o17, 0x1F
    Scan sc{s};
    sc.takeAny("+-");
    if (sc.take('0')) {
      const size_t afterZero = sc.i;
      for (auto [mark, set] :
           {std::pair{'b', std::string_view("01_")}, std::pair{'o', std::string_view("01234567_")},
            std::pair{'x', std::string_view("0123456789abcdefABCDEF_")}}) {
        sc.i = afterZero;
        if (sc.take(mark) && sc.run(set) > 0 && sc.done()) return true;
      }
    }
  }
  {  // 123, 1_000, 0777, 1:30:00, 1:30.5
    Scan sc{s};
    sc.takeAny("+-");
    if (sc.takeAny(kDec)) {
      sc.run(kDecU);
      if (sc.done()) return true;
      bool sexagesimal = false;
      while (sc.take(':')) {
        sc.takeAny("012345");
        if (!sc.takeAny(kDec)) return false;
        sexagesimal = true;
      }
      if (sexagesimal && (sc.done() || (sc.take('.') && (sc.run(kDecU), sc.done())))) return true;
    }
  }
  {  // 1.5, .5, 1., 1e3, 1.5e-3, 1_0.0_1
    Scan sc{s};
    sc.takeAny("+-");
    const size_t whole = sc.run(kDecU);
    const bool dot = sc.take('.');
    const size_t frac = dot ? sc.run("0123456789._") : 0;
    if (whole == 0 && !dot) return false;
    if (whole == 0 && frac == 0 && !sc.done()) return false;
    if (sc.done()) return true;
    if (sc.takeAny("eE")) {
      sc.takeAny("+-");
      return sc.run(kDec) > 0 && sc.done();
    }
  }
  return false;
}

// Texts a YAML reader takes as null, a boolean (YAML 1.1 forms included), a
// number, a date, or a merge or value key instead of as a text.
bool resolvesToOtherKind(std::string_view s) {
  static constexpr std::array<std::string_view, 28> kWords = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
      "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  // YAML 1.1 timestamps start with a four-digit year: 2001-12-14...
  if (s.size() >= 6 && isDigit(s[0]) && isDigit(s[1]) && isDigit(s[2]) && isDigit(s[3]) &&
      s[4] == '-' && isDigit(s[5])) {
    return true;
  }
  return looksNumeric(s);
}

bool plainAllowed(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = utf8At(s, i, cp);
    if (len == 0 || !printable(cp)) return false;
    i += len;
  }
  constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  // "-", "?" and ":" start a plain text only when something other than a space follows.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || s[1] == ' ')) {
    return false;
  }
  if (s.back() == ':' || s.find(": ") != std::string_view::npos ||
      s.find(" #") != std::string_view::npos) {
    return false;
  }
  return !resolvesToOtherKind(s);
}

void appendHex(std::string& out, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = utf8At(s, i, cp);
    if (len == 0) {
      // Not UTF-8: no escape can stand for a raw byte, so it is kept.
      out += s[i++];
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x00: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (!printable(cp)) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

std::string yamlScalar(std::string_view text) {
  return plainAllowed(text) ? std::string(text) : doubleQuoted(text);
}

}  // namespace config
